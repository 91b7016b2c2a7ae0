#include "agent_config.h"

#include <string>

#include "trv/common.h"
#include "trv/log.h"
#include "trv/settings.h"
#include "trv/sysinfo.h"

namespace {

constexpr size_t kMaxHostnameLength = 128;
constexpr const char* kDefaultHostnameItem = "system.hostname";

// Without Hostname the host name is the value of HostnameItem.
void set_default_hostname() {
  agent_settings& settings = trv_settings();
  if (settings.hostname.has_value()) return;

  item_result result;
  const std::string* value = nullptr;
  if (evaluate_item(kDefaultHostnameItem, EVAL_LOCAL | EVAL_WITH_ALIAS, result) == SUCCEED &&
      (value = result_as_string(result)) != nullptr) {
    std::string hostname = *value;
    if (hostname.size() > kMaxHostnameLength) {
      hostname.resize(kMaxHostnameLength);
      write_log(LEVEL_WARNING, "hostname truncated to [%s])", hostname.c_str());
    }
    settings.hostname = hostname;
  } else {
    write_log(LEVEL_WARNING, "failed to get system hostname from [%s])", kDefaultHostnameItem);
  }
}

}  // namespace

void load_config(const run_request&, bool, bool) {
  // The configuration file reader joins here; until then every setting keeps its default.
  set_default_hostname();
}

void load_user_parameters() {}

void load_aliases() {}

void free_config_lines() {}
