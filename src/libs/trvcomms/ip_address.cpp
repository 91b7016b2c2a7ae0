// Address syntax checks used by the configuration validation.
#include "trv/ip_address.h"

#include "trv/common.h"
#include "trv/log.h"

namespace {

// Plain comparisons work for negative char values too, for which isdigit() is undefined.
bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int check_ip4(const char* ip) {
  if (ip == nullptr || *ip == '\0') return FAIL;
  int dots = 0;
  int digits = 0;
  for (const char* p = ip; *p != '\0'; ++p) {
    if (is_decimal_digit(*p)) {
      if (++digits > 3) return FAIL;
    } else if (*p == '.') {
      // An empty group fails at its dot, as in "1..2.3"; an empty last group, as in "1.2.3.", is
      // caught by the final test.
      if (digits == 0 || ++dots > 3) return FAIL;
      digits = 0;
    } else {
      return FAIL;
    }
  }
  return dots == 3 && digits > 0 ? SUCCEED : FAIL;
}

int check_ip6(const char* ip) {
  if (ip == nullptr) return FAIL;
  int colons = 0;
  int digits = 0;
  bool any_digit = false;
  bool compressed = false;
  for (const char* p = ip; *p != '\0'; ++p) {
    if (is_hex_digit(*p)) {
      if (++digits > 4) return FAIL;
      any_digit = true;
    } else if (*p == ':') {
      // An empty group after an earlier colon is the one allowed "::".
      if (++colons > 1 && digits == 0) {
        // In "1::2::3" the second colon sets the flag and the fourth fails here. A single leading
        // colon does not count as an empty group, so "::1" passes.
        if (compressed) return FAIL;
        compressed = true;
      }
      digits = 0;
    } else {
      return FAIL;
    }
  }
  // The digit test refuses a bare "::".
  return colons >= 2 && colons <= 7 && any_digit ? SUCCEED : FAIL;
}

// A null address is logged as empty text, since printing null with %s is undefined; the check
// itself still gets the null.
int traced(const char* function, const char* ip, int (*check)(const char*)) {
  write_log(LEVEL_DEBUG, "In %s() ip:'%s'", function, ip != nullptr ? ip : "");
  const int status = check(ip);
  write_log(LEVEL_DEBUG, "End of %s():%s", function, trv_status_name(status));
  return status;
}

}  // namespace

// `__func__` is taken here so that the log names this function and not the helper.
int is_ip4(const char* ip) { return traced(__func__, ip, check_ip4); }

int is_ip6(const char* ip) { return traced(__func__, ip, check_ip6); }

// IPv4 is tried first, so an IPv6 address leaves the log lines of both checks.
int is_ip_address(const char* ip) {
  return is_ip4(ip) == SUCCEED || is_ip6(ip) == SUCCEED ? SUCCEED : FAIL;
}
