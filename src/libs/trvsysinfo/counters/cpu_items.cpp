// system.cpu.util, system.cpu.load, system.cpu.num and system.cpu.discovery: averages
// of the processor counters that the collector thread samples once a second.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "counter_items.h"
#include "item_tables.h"
#include "trv/item_pass.h"
#include "trv/json.h"
#include "trv/perf_collector.h"

namespace {

// Answers the processor items for utilisation, load, count and discovery. A handler checks its
// parameters, obtains its numbers and leaves either a value or a message in the result.
// Utilisation and discovery depend on the collector, while load needs it only where the kernel
// keeps no averages. The kernel averages and the processor count used for load are read through
// per-pass slots. The table at the end binds the item keys to their handlers, and cpu_metrics
// hands it out.
constexpr const char* kNotStarted = "Collector is not started.";
constexpr const char* kNoInformation = "Cannot obtain performance information from collector.";

int fail(item_result& result, std::string message) {
  set_result_message(result, std::move(message));
  return SYSINFO_RET_FAIL;
}

// A parameter left empty counts as omitted, so a later one can be given while earlier ones keep
// their defaults.
bool absent_or_empty(const char* param) { return param == nullptr || *param == '\0'; }

// Samples in an averaging mode; 0 for an unknown mode.
int mode_samples(const char* mode) {
  // The results are sample counts: at one sample a second, "avg5" is 300 samples, or five minutes.
  if (absent_or_empty(mode) || strcmp(mode, "avg1") == 0) return 60;
  if (strcmp(mode, "avg5") == 0) return 300;
  if (strcmp(mode, "avg15") == 0) return 900;
  return 0;
}

// A processor number: digits only, below the processor count; -1 for anything else.
int parse_cpu_number(const char* text, int cpu_count) {
  long long number = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    number = number * 10 + (*c - '0');
    // Checking after each digit keeps number below cpu_count before the next multiplication, so a
    // long digit string cannot overflow. With 8 processors "12" fails at its second digit, while
    // "007" gives 7. Empty text would give 0, so the caller filters it out first.
    if (number >= cpu_count) return -1;
  }
  return static_cast<int>(number);
}

int counter_failure(item_result& result, const std::string& error) {
  return fail(result, error.empty() ? kNoInformation : error);
}

}  // namespace

int system_cpu_util(const item_request& request, item_result& result) {
  if (!cpu_collector_started()) return fail(result, kNotStarted);
  if (request.nparam() > 3) return fail(result, "Too many parameters.");

  // Here -1 means all processors. The same value from parse_cpu_number means bad input, so it must
  // be rejected below or a wrong number would be answered with the overall figure.
  int cpu = -1;
  const char* cpu_param = request.param(0);
  if (!absent_or_empty(cpu_param) && strcmp(cpu_param, "all") != 0) {
    cpu = parse_cpu_number(cpu_param, collector_cpu_count());
    if (cpu < 0) return fail(result, "Invalid first parameter.");
  }
  // "system" (the total busy time) everywhere; the other modes where the system keeps them.
  const int mode = cpu_mode_index(request.param(1));
  if (mode < 0) return fail(result, "Invalid second parameter.");
  const int period = mode_samples(request.param(2));
  if (period == 0) return fail(result, "Invalid third parameter.");

  double value = 0;
  std::string error;
  if (cpu_counter_value(cpu, mode, period, value, error) != 0) return counter_failure(result, error);
  set_result_double(result, value);
  return SYSINFO_RET_OK;
}

// The kernel's load averages, read once per pass.
struct kernel_loads {
  load_average_status status = load_average_status::failed;
  double averages[3] = {};
};

kernel_loads read_kernel_loads() {
  // Only the address of slot matters: it is the key of this reading within the pass, so each
  // reader needs its own static.
  static const char slot = 0;
  kernel_loads loads;
  read_once_per_pass(&slot, loads, [](kernel_loads& fresh) {
    fresh.status = kernel_load_averages(fresh.averages);
    // True only for a successful read; status still tells not_kept from failed, which
    // system_cpu_load treats differently.
    return fresh.status == load_average_status::read;
  });
  return loads;
}

// The processor count, asked once per pass.
int pass_processor_count() {
  static const char slot = 0;
  int count = 0;
  read_once_per_pass(&slot, count, [](int& fresh) {
    fresh = processor_count();
    return fresh > 0;
  });
  return count;
}

// Where the kernel keeps load averages they are the load, from the first second on;
// elsewhere the load is the collector's average of the processor queue length.
int system_cpu_load(const item_request& request, item_result& result) {
  const kernel_loads loads = read_kernel_loads();
  const double (&kernel_averages)[3] = loads.averages;
  const load_average_status kernel = loads.status;
  // Only the queue length fallback needs the collector, so kernel averages are answered even
  // before it starts.
  if (kernel == load_average_status::not_kept && !cpu_collector_started()) return fail(result, kNotStarted);
  if (request.nparam() > 2) return fail(result, "Too many parameters.");

  int divisor = 1;
  const char* cpu_param = request.param(0);
  if (!absent_or_empty(cpu_param) && strcmp(cpu_param, "all") != 0) {
    if (strcmp(cpu_param, "percpu") != 0) return fail(result, "Invalid first parameter.");
    divisor = pass_processor_count();
    // Also keeps the division at the end from dividing by zero.
    if (divisor <= 0) return fail(result, "Cannot obtain number of CPUs.");
  }
  const int period = mode_samples(request.param(1));
  if (period == 0) return fail(result, "Invalid second parameter.");

  double value = 0;
  if (kernel == load_average_status::not_kept) {
    std::string error;
    if (queue_length_value(period, value, error) != 0) return counter_failure(result, error);
  } else if (kernel == load_average_status::read) {
    // Unknown modes were refused above, so period is 60, 300 or 900 and the last branch can only
    // mean 900.
    value = kernel_averages[period == 60 ? 0 : period == 300 ? 1 : 2];
  } else {
    return fail(result, "Cannot obtain load average.");
  }
  // With "percpu", a load of 6.0 on 4 processors gives 1.5; otherwise the divisor stays 1.
  set_result_double(result, value / divisor);
  return SYSINFO_RET_OK;
}

int system_cpu_num(const item_request& request, item_result& result) {
  if (request.nparam() > 1) return fail(result, "Too many parameters.");
  const char* type = request.param(0);
  if (!absent_or_empty(type) && strcmp(type, "online") != 0) return fail(result, "Invalid first parameter.");
  set_result_uint64(result, static_cast<uint64_t>(processor_count()));
  return SYSINFO_RET_OK;
}

int system_cpu_discovery(const item_request&, item_result& result) {
  std::vector<std::pair<int, int>> states;
  if (list_cpu_states(states) != 0) return fail(result, kNotStarted);

  // The state number is used directly as the index, so this order must match the states from
  // list_cpu_states: 1 prints "offline".
  static const char* const kStateNames[] = {"online", "offline", "unknown"};
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  trv_json_open_array(doc, "data");
  for (const auto& [cpu, state] : states) {
    trv_json_open_object(doc, nullptr);
    trv_json_put_uint64(doc, "{#CPU.NUMBER}", static_cast<uint64_t>(cpu));
    trv_json_put_string(doc, "{#CPU.STATUS}", kStateNames[state], TRV_JSON_STRING);
    trv_json_end(doc);
  }
  trv_json_end(doc);
  // The text belongs to doc, so it is taken before the release.
  set_result_string(result, doc.text);
  trv_json_release(doc);
  return SYSINFO_RET_OK;
}

namespace {

constexpr metric_row kCpuMetrics[] = {
    {"system.cpu.util", METRIC_HAS_PARAMS, system_cpu_util, "all,system,avg1"},
    {"system.cpu.load", METRIC_HAS_PARAMS, system_cpu_load, "all,avg1"},
    {"system.cpu.num", METRIC_HAS_PARAMS, system_cpu_num, "online"},
    {"system.cpu.discovery", 0, system_cpu_discovery, nullptr},
};

}  // namespace

// The array has static storage, so the returned span stays valid for the whole run.
std::span<const metric_row> cpu_metrics() { return kCpuMetrics; }
