// A server's reply to the "active checks" request on arbitrary bytes: the list is
// applied to one context across inputs, so adding, updating and removing items and
// expressions all meet replies that may be anything.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "active/active_context.h"
#include "trv/log.h"
#include "trv/settings.h"
#include "trv/sysinfo.h"

namespace {

active_check_context& context() {
  static active_check_context* instance = [] {
    open_log(LOGTO_FILE, LEVEL_NONE, "/dev/null", 0);
    build_metric_registry();
    trv_settings().hostname = "fuzz-host";
    auto* created = new active_check_context();
    created->host = "127.0.0.1";
    created->port = 10051;
    init_active_metrics(*created);
    return created;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  active_check_context& ctx = context();
  parse_list_of_checks(ctx, text.c_str());
  check_response(text.c_str());

  // Every listed item stays unique by key_orig and the buffer within its bounds.
  for (size_t i = 0; i < ctx.items.size(); i++) {
    for (size_t j = i + 1; j < ctx.items.size(); j++) {
      if (ctx.items[i]->key_orig == ctx.items[j]->key_orig) std::abort();
    }
  }
  if (ctx.buffer.count < 0 || ctx.buffer.count > trv_settings().buffer_size) std::abort();
  return 0;
}
