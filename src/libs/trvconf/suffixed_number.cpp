// Numbers with a unit suffix, as configuration values and item parameters write them.
#include <cstring>

#include "trv/common.h"
#include "trv/conf.h"

namespace {

uint64_t suffix_factor(char suffix) {
  switch (suffix) {
    case 'K': return UINT64_C(1024);
    case 'M': return UINT64_C(1048576);
    case 'G': return UINT64_C(1073741824);
    case 'T': return UINT64_C(1099511627776);
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    case 'w': return 604800;
    default: return 0;
  }
}

}  // namespace

int text_to_uint64_suffixed(const char* text, const char* suffixes, uint64_t* value) {
  if (text == nullptr) return FAIL;
  size_t length = strlen(text);
  uint64_t factor = 1;
  if (length > 0 && suffixes != nullptr && strchr(suffixes, text[length - 1]) != nullptr &&
      suffix_factor(text[length - 1]) != 0) {
    factor = suffix_factor(text[length - 1]);
    --length;
  }
  if (length == 0) return FAIL;

  uint64_t number = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return FAIL;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (number > (UINT64_MAX - digit) / 10) return FAIL;
    number = number * 10 + digit;
  }
  // A multiple that does not fit is refused rather than wrapped around.
  if (number > UINT64_MAX / factor) return FAIL;
  *value = number * factor;
  return SUCCEED;
}
