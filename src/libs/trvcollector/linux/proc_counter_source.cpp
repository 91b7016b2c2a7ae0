// The Linux counter source: processor time per processor and in total from /proc/stat,
// and the processor queue length from /proc/loadavg, under the same counter paths and
// status codes as on Windows, so that the collector and the processor items are the
// same code on both systems.
//
// Paths served: \Processor(_Total)\% Processor Time, \Processor(N)\% Processor Time,
// the same instances with the time of each mode the kernel counts (% User Time, % Nice
// Time, ...: kModes) and \System\Processor Queue Length. A processor that is not
// online is a missing instance. The load averages are the kernel's own, from
// /proc/loadavg.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/counter_path.h"
#include "trv/counter_source.h"

namespace {

constexpr const char* kProcessorObject = "Processor";
constexpr const char* kProcessorTime = "% Processor Time";
constexpr const char* kSystemObject = "System";
constexpr const char* kQueueLength = "Processor Queue Length";
constexpr const char* kTotalInstance = "_Total";
// /proc/stat counts in clock ticks; readings carry them as 100-nanosecond units.
constexpr int64_t kTicksTo100ns = 100000;

// The modes of a /proc/stat line after the total busy time, in the line's order from
// the fourth field on (user, nice and system come first; system is left to the total).
struct mode_field {
  const char* type;
  const char* counter;
};
// Position is the only link to the values: read_proc_stat fills cpu_times::modes in this order, so
// a row added or moved here needs the same change in that initializer.
constexpr mode_field kModes[] = {
    {"user", "% User Time"},          {"nice", "% Nice Time"},
    {"idle", "% Idle Time"},          {"iowait", "% IO Wait Time"},
    {"interrupt", "% Interrupt Time"}, {"softirq", "% Soft Interrupt Time"},
    {"steal", "% Steal Time"},
};
constexpr size_t kModeCount = sizeof(kModes) / sizeof(kModes[0]);

// Processor times of one /proc/stat line, in ticks.
struct cpu_times {
  // The total less idle and iowait, so stolen time counts as busy.
  int64_t busy = 0;
  int64_t total = 0;
  std::array<int64_t, kModeCount> modes{};  // in the order of kModes
};

struct proc_reading {
  std::map<std::string, cpu_times> cpus;  // "" for the total line, else the processor number
  int64_t runnable = -1;                  // runnable tasks apart from the reader; -1 unknown
  int64_t timestamp = 0;
};

enum class counter_kind { processor_time, queue_length };

struct proc_counter {
  counter_query_handle query = 0;
  counter_kind kind = counter_kind::processor_time;
  int mode = -1;         // index into kModes; -1 for the total busy time
  std::string instance;  // processor number or "" for the total
};

struct proc_query {
  proc_reading reading;
  // Set by the first successful collect and not cleared again: a later failure leaves the last
  // reading in use.
  bool collected = false;
};

bool read_proc_stat(proc_reading& reading) {
  FILE* file = fopen("/proc/stat", "re");
  if (file == nullptr) return false;
  char line[1024];
  while (fgets(line, sizeof(line), file) != nullptr) {
    if (strncmp(line, "cpu", 3) != 0) continue;
    // "cpu" or "cpuN", then the times: user nice system idle iowait irq softirq steal ...
    const size_t name_length = strcspn(line, " \t\n");
    if (name_length >= 32) continue;
    const std::string name(line, name_length);
    unsigned long long times_read[8] = {};
    int fields = 0;
    const char* p = line + name_length;
    for (; fields < 8; ++fields) {
      char* end = nullptr;
      const unsigned long long value = strtoull(p, &end, 10);
      if (end == p) break;
      times_read[fields] = value;
      p = end;
    }
    if (fields < 4) continue;
    const unsigned long long user = times_read[0], nice = times_read[1], system = times_read[2], idle = times_read[3],
                             iowait = times_read[4], irq = times_read[5], softirq = times_read[6],
                             steal = times_read[7];
    cpu_times times;
    const unsigned long long idle_all = idle + iowait;
    times.total = static_cast<int64_t>(user + nice + system + idle_all + irq + softirq + steal);
    times.busy = times.total - static_cast<int64_t>(idle_all);
    times.modes = {static_cast<int64_t>(user), static_cast<int64_t>(nice),   static_cast<int64_t>(idle),
                   static_cast<int64_t>(iowait), static_cast<int64_t>(irq), static_cast<int64_t>(softirq),
                   static_cast<int64_t>(steal)};
    reading.cpus[name.substr(3)] = times;
  }
  fclose(file);
  return !reading.cpus.empty();
}

// /proc/loadavg: the load averages over 1, 5 and 15 minutes, then "runnable/total".
struct loadavg_line {
  double averages[3] = {0, 0, 0};
  int64_t runnable = -1;  // runnable tasks apart from the reader (which is one of them)
};

// Succeeds once the three averages are read. The task counts are optional and leave runnable at -1
// when absent; "0.50 0.40 0.30 3/250" gives 2.
bool read_loadavg(loadavg_line& line) {
  FILE* file = fopen("/proc/loadavg", "re");
  if (file == nullptr) return false;
  long long runnable = 0, total = 0;
  const int fields = fscanf(file, "%lf %lf %lf %lld/%lld", &line.averages[0], &line.averages[1],
                            &line.averages[2], &runnable, &total);
  fclose(file);
  if (fields < 3) return false;
  if (fields == 5) line.runnable = runnable > 0 ? runnable - 1 : 0;
  return true;
}

int64_t read_runnable() {
  loadavg_line line;
  return read_loadavg(line) ? line.runnable : -1;
}

// Seven digits at most, so the later strtoul cannot overflow. Leading zeros pass here and are
// turned away in resolve.
bool is_processor_number(const std::string& text) {
  if (text.empty() || text.size() > 7) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keeps queries and counters in two maps under one mutex. /proc is read outside that mutex, so a
// slow read does not hold up other callers. A counter stores just what to look up; the values live
// in its query's reading.
class proc_counter_source final : public counter_source {
 public:
  counter_status open_query(counter_query_handle& query) override {
    std::lock_guard lock(mutex_);
    query = next_handle_++;
    queries_[query] = std::make_unique<proc_query>();
    return 0;
  }

  // Removes the query's counters with it: read_raw looks the query up with at() and relies on no
  // counter outliving its query.
  void close_query(counter_query_handle query) override {
    std::lock_guard lock(mutex_);
    queries_.erase(query);
    for (auto it = counters_.begin(); it != counters_.end();) {
      it = it->second.query == query ? counters_.erase(it) : std::next(it);
    }
  }

  counter_status add_counter(counter_query_handle query, const std::string& path, counter_handle& counter) override {
    proc_counter added;
    // Resolved before locking, because a numbered instance makes resolve read /proc/stat.
    if (const counter_status status = resolve(path, added); status != 0) return status;
    std::lock_guard lock(mutex_);
    // Checked under the same lock as the insertion; otherwise close_query could run in between and
    // leave an orphan.
    if (queries_.find(query) == queries_.end()) return TRV_PDH_INVALID_HANDLE;
    added.query = query;
    counter = next_handle_++;
    counters_[counter] = added;
    return 0;
  }

  counter_status validate_path(const std::string& path) override {
    proc_counter resolved;
    return resolve(path, resolved);
  }

  counter_status remove_counter(counter_handle counter) override {
    std::lock_guard lock(mutex_);
    return counters_.erase(counter) != 0 ? 0 : TRV_PDH_INVALID_HANDLE;
  }

  // Builds the snapshot first and swaps it in under the lock, so the counters of a query share one
  // moment. /proc/stat is required even if the query holds just the queue length; a failed
  // /proc/loadavg merely makes that length unknown.
  counter_status collect(counter_query_handle query) override {
    proc_reading reading;
    if (!read_proc_stat(reading)) return TRV_PDH_NO_DATA;
    reading.runnable = read_runnable();
    // Whole seconds in 100-nanosecond units. calculate takes its interval from the tick totals,
    // not from this value.
    reading.timestamp = static_cast<int64_t>(time(nullptr)) * 10000000;
    std::lock_guard lock(mutex_);
    const auto found = queries_.find(query);
    if (found == queries_.end()) return TRV_PDH_INVALID_HANDLE;
    found->second->reading = std::move(reading);
    found->second->collected = true;
    return 0;
  }

  // The return code tells whether there was a reading to look in, raw.status whether this counter
  // had a value in it. Both need checking: a processor gone offline returns 0 with
  // TRV_PDH_CSTATUS_NO_INSTANCE in raw.status.
  counter_status read_raw(counter_handle counter, raw_counter_value& raw) override {
    std::lock_guard lock(mutex_);
    const auto found = counters_.find(counter);
    if (found == counters_.end()) return TRV_PDH_INVALID_HANDLE;
    const proc_counter& source = found->second;
    const proc_query& query = *queries_.at(source.query);
    if (!query.collected) return TRV_PDH_NO_DATA;
    raw = raw_counter_value{};
    raw.timestamp = query.reading.timestamp;
    if (source.kind == counter_kind::queue_length) {
      raw.status = query.reading.runnable < 0 ? TRV_PDH_CSTATUS_INVALID_DATA : TRV_PDH_CSTATUS_VALID_DATA;
      raw.first = query.reading.runnable;
      return 0;
    }
    const auto times = query.reading.cpus.find(source.instance);
    if (times == query.reading.cpus.end()) {
      // The processor went offline since the counter was added.
      raw.status = TRV_PDH_CSTATUS_NO_INSTANCE;
      return 0;
    }
    raw.status = TRV_PDH_CSTATUS_VALID_DATA;
    const int64_t part = source.mode < 0 ? times->second.busy : times->second.modes[static_cast<size_t>(source.mode)];
    // first is the numerator and second the denominator in calculate. Both carry the same factor,
    // so it cancels out of the percentage.
    raw.first = part * kTicksTo100ns;
    raw.second = times->second.total * kTicksTo100ns;
    return 0;
  }

  // With first going from 1500 to 1800 and second from 10000 to 11000, the value is 100 * 300 /
  // 1000 = 30. The samples come from the caller; the handle is looked up just for its kind. The
  // queue length is a plain level and needs no older sample.
  counter_status calculate(counter_handle counter, const raw_counter_value& newest, const raw_counter_value* older,
                           double& value, counter_status& value_status) override {
    counter_kind kind;
    {
      std::lock_guard lock(mutex_);
      const auto found = counters_.find(counter);
      if (found == counters_.end()) return TRV_PDH_INVALID_HANDLE;
      kind = found->second.kind;
    }
    value_status = TRV_PDH_CSTATUS_VALID_DATA;
    if (kind == counter_kind::queue_length) {
      value = static_cast<double>(newest.first);
      return 0;
    }
    // A percentage needs two samples. collect_entry takes this code as a request for a second one,
    // not as a failure.
    if (older == nullptr) return TRV_PDH_CSTATUS_INVALID_DATA;
    const int64_t busy = newest.first - older->first;
    const int64_t total = newest.second - older->second;
    // Counters that went backwards (a processor brought back online) or did not move.
    if (total <= 0) return TRV_PDH_CALC_NEGATIVE_DENOMINATOR;
    // A single mode can fall while the total rises, as the kernel's iowait count may.
    if (busy < 0) return TRV_PDH_CALC_NEGATIVE_VALUE;
    value = 100.0 * static_cast<double>(busy) / static_cast<double>(total);
    return 0;
  }

  // Follows the Windows sizing call: the size includes the terminating null, and a good path is
  // answered with TRV_PDH_MORE_DATA, not 0.
  counter_status counter_path_size(const std::string& path, size_t& size) override {
    counter_path_elements elements;
    if (!split_counter_path(path, elements)) return TRV_PDH_CSTATUS_BAD_COUNTERNAME;
    size = path.size() + 1;
    return TRV_PDH_MORE_DATA;
  }

  counter_status parse_counter_path(const std::string& path, counter_path_elements& elements) override {
    elements = counter_path_elements{};
    return split_counter_path(path, elements) ? 0 : TRV_PDH_CSTATUS_BAD_COUNTERNAME;
  }

  counter_status make_counter_path(const counter_path_elements& elements, std::string& path) override {
    if (elements.object.empty() || elements.counter.empty()) return TRV_PDH_INVALID_ARGUMENT;
    path = join_counter_path(elements);
    return 0;
  }

  counter_status lookup_name_by_index(uint32_t index, std::string& name) override {
    switch (index) {
      case 238: name = kProcessorObject; return 0;
      case 6: name = kProcessorTime; return 0;
      case 2: name = kSystemObject; return 0;
      case 44: name = kQueueLength; return 0;
      default: return TRV_PDH_INVALID_ARGUMENT;
    }
  }

  std::string error_text(counter_status status) override {
    return trv_format("[0x%08lX] ", static_cast<unsigned long>(status)) + describe(status);
  }

  int processor_count() override {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 0;
  }

  std::vector<processor_mode> processor_modes() override {
    std::vector<processor_mode> modes;
    for (const mode_field& mode : kModes) modes.push_back({mode.type, mode.counter});
    return modes;
  }

  // averages is written only after a successful read, so a failure leaves the caller's values
  // alone.
  load_average_status read_load_averages(double (&averages)[3]) override {
    loadavg_line line;
    if (!read_loadavg(line)) return load_average_status::failed;
    for (int i = 0; i < 3; ++i) averages[i] = line.averages[i];
    return load_average_status::read;
  }

 private:
  static const char* describe(counter_status status) {
    switch (status) {
      case TRV_PDH_CSTATUS_NO_INSTANCE: return "The specified instance is not present.";
      case TRV_PDH_CSTATUS_NO_OBJECT: return "The specified object is not found on the system.";
      case TRV_PDH_CSTATUS_NO_COUNTER: return "The specified counter could not be found.";
      case TRV_PDH_CSTATUS_INVALID_DATA: return "The data is not valid.";
      case TRV_PDH_CSTATUS_BAD_COUNTERNAME: return "Unable to parse the counter path.";
      case TRV_PDH_CALC_NEGATIVE_DENOMINATOR: return "A counter with a negative denominator value was detected.";
      case TRV_PDH_CALC_NEGATIVE_VALUE: return "A counter with a negative value was detected.";
      case TRV_PDH_INVALID_HANDLE: return "The handle is not a valid counter or query handle.";
      case TRV_PDH_INVALID_ARGUMENT: return "A required argument is missing or incorrect.";
      case TRV_PDH_NO_DATA: return "No data to return.";
      case TRV_PDH_INSUFFICIENT_BUFFER: return "The data buffer is too small.";
      default: return "Unknown counter error.";
    }
  }

  // Names are matched without regard to case, as the Windows counter names are.
  static bool same_name(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

  // Checks syntax, machine, object, counter and instance in that order, and the status tells of
  // the first that fails. It uses no member data and so needs no lock. On failure counter may be
  // partly filled and has to be discarded.
  static counter_status resolve(const std::string& path, proc_counter& counter) {
    counter_path_elements elements;
    if (!split_counter_path(path, elements)) return TRV_PDH_CSTATUS_BAD_COUNTERNAME;
    if (!elements.machine.empty()) return TRV_PDH_CSTATUS_NO_OBJECT;
    if (same_name(elements.object, kSystemObject)) {
      if (!same_name(elements.counter, kQueueLength)) return TRV_PDH_CSTATUS_NO_COUNTER;
      if (!elements.instance.empty()) return TRV_PDH_CSTATUS_NO_INSTANCE;
      counter.kind = counter_kind::queue_length;
      return 0;
    }
    if (!same_name(elements.object, kProcessorObject)) return TRV_PDH_CSTATUS_NO_OBJECT;
    counter.mode = -1;
    // The loop body is skipped for % Processor Time, which leaves mode at -1; % Idle Time gives 2.
    for (size_t i = 0; i < kModeCount && !same_name(elements.counter, kProcessorTime); ++i) {
      if (same_name(elements.counter, kModes[i].counter)) counter.mode = static_cast<int>(i);
    }
    // Here -1 means either the busy time or an unknown name, so the name is compared once more to
    // tell them apart.
    if (counter.mode < 0 && !same_name(elements.counter, kProcessorTime)) return TRV_PDH_CSTATUS_NO_COUNTER;
    counter.kind = counter_kind::processor_time;
    if (same_name(elements.instance, kTotalInstance)) {
      counter.instance.clear();
      return 0;
    }
    if (!is_processor_number(elements.instance)) return TRV_PDH_CSTATUS_NO_INSTANCE;
    // An instance exists while its processor is online.
    proc_reading reading;
    if (!read_proc_stat(reading)) return TRV_PDH_NO_DATA;
    // The round trip rejects other spellings: "007" becomes "7" and no longer matches, so a
    // processor has one instance name.
    const std::string number = std::to_string(strtoul(elements.instance.c_str(), nullptr, 10));
    if (number != elements.instance || reading.cpus.find(number) == reading.cpus.end()) {
      return TRV_PDH_CSTATUS_NO_INSTANCE;
    }
    counter.instance = number;
    return 0;
  }

  std::mutex mutex_;
  // Shared by queries and counters, so their numbers do not overlap. Starting at 1 leaves 0 free,
  // which the collector uses for no handle.
  uintptr_t next_handle_ = 1;
  std::map<counter_query_handle, std::unique_ptr<proc_query>> queries_;
  std::map<counter_handle, proc_counter> counters_;
};

}  // namespace

// The static is constructed once, on the first call, even when threads race for it. Handles are
// therefore valid for whichever caller asks.
counter_source& platform_counter_source() {
  static proc_counter_source source;
  return source;
}
