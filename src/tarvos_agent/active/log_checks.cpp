// The log and logrt items of an active-check thread: the key's parameters, the line
// budgets of one check, and the error suppression around the file readers.
#include <algorithm>
#include <cctype>
#include <climits>
#include <string>

#include "log_checks.h"
#include "log_file_list.h"
#include "log_reader.h"
#include "trv/item_key.h"
#include "trv/log.h"
#include "trv/settings.h"

namespace {

// Failures in a row that are logged only; the next one makes the item not supported.
constexpr int kSuppressedErrors = 2;

// The checks of the key's parameters, in order; fills `run` and the item's mode.
int check_log_parameters(const active_check_context& context, active_item& item, item_request& request,
                         log_check_run& run, std::string& error) {
  if (check_key_and_first_parameter(item, request, 6, error) != SUCCEED) return FAIL;
  if (const char* pattern = request.param(1)) {
    // "@errors" looks up the global expression "errors" here, so a missing one fails the check
    // before a file is touched.
    if (*pattern == '@' && regexp_list_find(context.regexps, pattern + 1) != SUCCEED) {
      error = trv_format("Global regular expression \"%s\" does not exist.", pattern + 1);
      return FAIL;
    }
    run.pattern = pattern;
  }
  if (const char* encoding = request.param(2)) {
    run.encoding = encoding;
    // Upper case makes "utf-8" and "UTF-8" the same name. The cast matters because toupper is
    // undefined for negative char values.
    for (char& c : run.encoding) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  int maxlines = trv_settings().max_lines_per_second;
  // A missing or empty parameter keeps the agent's setting. Text after the digits is ignored:
  // "20abc" gives 20, while "abc" gives 0 and is refused.
  if (const char* text = request.param(3); text != nullptr && *text != '\0') {
    maxlines = log_leading_integer(text);
    if (maxlines < 1 || maxlines > TRV_MAXLINES_LIMIT) {
      error = "Invalid fourth parameter.";
      return FAIL;
    }
  }
  const char* mode = request.param(4);
  if (mode != nullptr && *mode != '\0') {
    if (std::string(mode) != "all" && std::string(mode) != "skip") {
      error = "Invalid fifth parameter.";
      return FAIL;
    }
  }
  // "skip" keeps what the item was added with; anything else reads old data.
  if (mode == nullptr || std::string(mode) != "skip") item.skip_old_data = 0;
  if (const char* output_template = request.param(5)) run.output_template = output_template;

  run.flags = item.flags;
  run.regexps = &context.regexps;
  // Both products are widened to 64 bits by the cast on their first factor, before any
  // multiplication. With 20 lines per second and a refresh of 30, the check may send 600 lines and
  // analyse 2400.
  run.send_budget = log_budget(static_cast<int64_t>(maxlines) * item.refresh);
  run.analyse_budget = log_budget(static_cast<int64_t>(TRV_ANALYSE_FACTOR) * maxlines * item.refresh);
  return SUCCEED;
}

}  // namespace

int check_key_and_first_parameter(const active_item& item, item_request& request, int max_params,
                                  std::string& error) {
  if (split_item_key(item.key.c_str(), request) != SUCCEED) {
    error = "Invalid item key format.";
    return FAIL;
  }
  if (request.nparam() == 0) {
    error = "Invalid number of parameters.";
    return FAIL;
  }
  if (request.nparam() > max_params) {
    error = "Too many parameters.";
    return FAIL;
  }
  const char* first = request.param(0);
  // A missing and an empty first parameter are refused alike, so callers can use param(0) without
  // a null test.
  if (first == nullptr || *first == '\0') {
    error = "Invalid first parameter.";
    return FAIL;
  }
  return SUCCEED;
}

// Skips white space, takes one optional sign and stops at the first other character: " -12x" gives
// -12.
int log_leading_integer(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) text++;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') text++;
  // The loop stops once the value passes INT_MAX, so 64 bits cannot overflow however long the text
  // is. "99999999999" stops at 9999999999 and is then cut to 2147483647.
  long long value = 0;
  while (*text >= '0' && *text <= '9' && value <= INT_MAX) value = value * 10 + (*text++ - '0');
  value = std::min<long long>(value, INT_MAX);
  return static_cast<int>(negative ? -value : value);
}

// The limit is applied before the narrowing cast, which would otherwise change a larger count.
int log_budget(int64_t lines) { return static_cast<int>(std::min<int64_t>(lines, INT_MAX)); }

// Parameter errors fail at once. Only failures of process_logrt are counted and suppressed, since
// those may pass by the next check.
int run_log_check(active_check_context& context, active_item& item, uint64_t* lastlogsize_sent, int* mtime_sent,
                  std::string& error) {
  item_request request;
  log_check_run run;
  if (check_log_parameters(context, item, request, run, error) != SUCCEED) return FAIL;

  const agent_settings& settings = trv_settings();
  const char* hostname = settings.hostname ? settings.hostname->c_str() : "";
  // The persistent mark goes on the buffered values only; item.flags stays as it is.
  const unsigned char value_flags = item.flags | TRV_AI_PERSISTENT;
  // Captures by reference, which holds because `run` and the captured locals live until
  // process_logrt has returned. `mtime` is null for log items, as only logrt positions carry a
  // time.
  run.sink = [&](const char* value, uint64_t lastlogsize, const int* mtime) {
    return process_value(context.buffer, context.host.c_str(), context.port, hostname, item.key_orig.c_str(), value,
                         TRV_ITEM_NORMAL, &lastlogsize, mtime, nullptr, nullptr, nullptr, nullptr, value_flags);
  };

  if (process_logrt(item, run, request.param(0), lastlogsize_sent, mtime_sent, error) == SUCCEED) {
    // Any success clears the count, so only failures in a row add up.
    item.log_error_count = 0;
    return SUCCEED;
  }
  item.log_error_count++;
  // Failures 1 and 2 return SUCCEED, and the third returns FAIL with its message. The nonzero
  // count left behind tells process_active_checks that this was no real success.
  if (item.log_error_count <= kSuppressedErrors) {
    write_log(LEVEL_DEBUG, "suppressing log(rt) processing error #%d: %s", item.log_error_count,
              error.empty() ? "unknown error" : error.c_str());
    error.clear();
    return SUCCEED;
  }
  return FAIL;
}
