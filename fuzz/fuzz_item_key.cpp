// The item key parser on its own: a whole key split into name and parameters, the
// scanner over a key at the start of a text, and the parameter-list helpers. The
// ways of reading one parameter list must agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trv/common.h"
#include "trv/item_key.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const char* text = input.c_str();

  item_request request;
  const size_t steps_before = item_key_scan_steps();
  const int split = split_item_key(text, request);
  // The one walk of the splitter steps over each character of the key at most once.
  check(item_key_scan_steps() - steps_before <= std::strlen(text));
  if (split == SUCCEED) {
    check(!request.key.empty());
    for (char c : request.key) check(is_key_name_char(c));
    check(request.param(request.nparam()) == nullptr);
    // The splitter's parameters are the ones the list helpers give one at a time.
    const std::string whole(text);
    if (const size_t open = whole.find('['); open != std::string::npos) {
      const std::string list = whole.substr(open + 1, whole.size() - open - 2);
      check(count_item_params(list.c_str()) == request.nparam());
      for (int n = 1; n <= request.nparam() && n <= 64; ++n) {
        std::string value;
        check(dup_param(list.c_str(), n, value) && value == request.params[static_cast<size_t>(n - 1)]);
      }
    }
  }

  // The scanner is stricter than the splitter (a top-level "]" ends its key), so the two
  // may differ; it must stop inside the text, after at least the name when it succeeds.
  const char* cursor = text;
  const int scanned = scan_item_key(&cursor);
  check(cursor >= text && cursor <= text + std::strlen(text));
  if (scanned == SUCCEED) check(cursor > text && is_key_name_char(*text));

  // A bracketed parameter list: counted, copied and measured the same way.
  if (const char* open = std::strchr(text, '['); open != nullptr) {
    std::string list(open + 1);
    if (!list.empty() && list.back() == ']') list.pop_back();
    const int count = count_item_params(list.c_str());
    check(count >= 0);
    for (int n = 1; n <= count && n <= 64; ++n) {
      std::string value;
      size_t length = 0;
      char small[8];
      const bool duplicated = dup_param(list.c_str(), n, value);
      const int measured = param_length(list.c_str(), n, &length);
      if (duplicated && measured == SUCCEED) check(length == value.size());
      if (copy_param(list.c_str(), n, small, sizeof(small)) == SUCCEED) check(std::strlen(small) < sizeof(small));
    }
  }
  release_item_request(request);
  return 0;
}
