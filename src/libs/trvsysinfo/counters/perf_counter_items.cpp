// perf_counter (any counter by its path) and __UserPerfCounter (a counter that a
// PerfCounter line declared under a name), both read through the collector.
#include <string>
#include <utility>

#include "counter_items.h"
#include "trv/common.h"
#include "trv/log.h"
#include "trv/perf_collector.h"

namespace {

constexpr const char* kNoInformation = "Cannot obtain performance information from collector.";

int fail(item_result& result, std::string message) {
  set_result_message(result, std::move(message));
  return SYSINFO_RET_FAIL;
}

// A decimal number of digits only, at most 2147483647; -1 otherwise.
long long parse_interval(const char* text) {
  // The limit is tested after each digit, so the value before a multiplication is at most
  // 2147483647 and the long long can't overflow, however many digits follow.
  long long number = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    number = number * 10 + (*c - '0');
    if (number > 2147483647LL) return -1;
  }
  return number;
}

// Checks the parameters from cheap to costly: count, path text and interval first, then the path
// syntax, and the collector last.
int perf_counter(const item_request& request, item_result& result) {
  if (request.nparam() > 2) return fail(result, "Too many parameters.");
  const char* counter = request.param(0);
  if (counter == nullptr || *counter == '\0') return fail(result, "Invalid first parameter.");

  // A counter path is at most 2048 bytes; longer parameters are cut.
  std::string path(counter);
  // The cut comes before the syntax check, so the shortened path is the one that is both checked
  // and read.
  if (path.size() >= TRV_COUNTER_PATH_MAX) path.resize(TRV_COUNTER_PATH_MAX - 1);

  // A missing or empty second parameter leaves the interval at 1.
  int interval = 1;
  if (const char* interval_text = request.param(1); interval_text != nullptr && *interval_text != '\0') {
    const long long number = parse_interval(interval_text);
    // Malformed text and a bad range get different messages. "5s" and "2147483648" both parse to
    // -1 and are an invalid parameter, while "0" parses well and is out of range.
    if (number < 0) return fail(result, "Invalid second parameter.");
    if (number < 1 || number > TRV_PERF_MAX_INTERVAL) return fail(result, "Interval out of range.");
    interval = static_cast<int>(number);
  }

  if (check_counter_path(path) != 0) return fail(result, "Invalid performance counter path.");

  double value = 0;
  std::string error;
  if (get_perf_counter_value_by_path(path, interval, value, error) != 0) {
    // An empty error text from the collector is replaced by the general message, so a failure
    // always carries a reason.
    return fail(result, error.empty() ? kNoInformation : error);
  }
  set_result_double(result, value);
  return SYSINFO_RET_OK;
}

int user_perf_counter(const item_request& request, item_result& result) {
  // Exactly one parameter is required, which is why the name below is tested for being empty but
  // not for null.
  if (request.nparam() != 1) return fail(result, "Invalid number of parameters.");
  const char* name = request.param(0);
  if (*name == '\0') return fail(result, "Invalid first parameter.");

  double value = 0;
  std::string error;
  // No interval is passed here, unlike in perf_counter: the name is all the collector gets.
  if (get_perf_counter_value_by_name(name, value, error) != 0) {
    return fail(result, error.empty() ? kNoInformation : error);
  }
  set_result_double(result, value);
  return SYSINFO_RET_OK;
}

// Debug lines carry the handler's name.
int logged(const char* name, metric_handler handler, const item_request& request, item_result& result) {
  // Wraps the handler in an entry and an exit line. The handler's code is translated to SUCCEED or
  // FAIL for the log text alone; the caller gets it back unchanged.
  write_log(LEVEL_DEBUG, "In %s()", name);
  const int ret = handler(request, result);
  write_log(LEVEL_DEBUG, "End of %s():%s", name, trv_status_name(ret == SYSINFO_RET_OK ? SUCCEED : FAIL));
  return ret;
}

}  // namespace

// The item table points at this wrapper rather than at perf_counter, so that each call is logged.
int perf_counter_item(const item_request& request, item_result& result) {
  return logged("PERF_COUNTER", perf_counter, request, result);
}

int user_perf_counter_item(const item_request& request, item_result& result) {
  return logged("USER_PERF_COUNTER", user_perf_counter, request, result);
}
