// The performance counter collector: one counter query holding every counter the
// agent watches, read once a second by the collector thread into a ring of values per
// counter, so that items get averages at once. Also the processor statistics kept on
// top of it (the collector data) and the thin counter-path layer the items use.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trv/counter_source.h"

// Counter states.
constexpr int TRV_PERF_INACTIVE = 0;     // adding failed or deactivated; re-added every 600 s
constexpr int TRV_PERF_ADDED = 1;        // in the query, no raw reading yet
constexpr int TRV_PERF_NEED_SECOND = 2;  // one raw reading; a second one is needed
constexpr int TRV_PERF_READY = 3;        // at least one value in the history

constexpr int TRV_PERF_RETRY_SECONDS = 600;
constexpr int TRV_PERF_MAX_INTERVAL = 900;
constexpr size_t TRV_COUNTER_PATH_MAX = 2048;

struct perf_counter_entry {
  std::optional<std::string> name;  // the PerfCounter key; none for processor and item counters
  std::string counterpath;
  bool english = false;             // the path has the English names, not the system's
  int interval = 0;                 // ring length in one-second samples
  std::atomic<int> status{TRV_PERF_INACTIVE};  // read without the lock by processor discovery
  counter_handle pdh_counter = 0;
  raw_counter_value raw_samples[2];
  int raw_slot = 0;                 // slot that receives the next raw reading
  std::vector<double> history;
  int history_pos = -1;             // latest value; -1 when empty
  int history_count = 0;
  double history_sum = 0;
};

// Start and end. The agent opens the collector with its lock; the item-test modes without.
int init_perf_collector(bool with_mutex);
void close_perf_collector();
bool perf_collector_started();

// `english`: the path has the English names (added as such), not the system's.
// `created`, when given, tells whether this call made the entry (even one that failed to
// be added to the query) rather than finding an existing one.
perf_counter_entry* add_perf_counter(const char* name, const std::string& path, int interval, std::string& error,
                                     bool english = false, bool* created = nullptr);
void drop_perf_counter(perf_counter_entry* entry);
void collect_perfstat();

int get_perf_counter_value(perf_counter_entry* entry, int period, double& value, std::string& error);
int get_perf_counter_value_by_name(const std::string& name, double& value, std::string& error);
int get_perf_counter_value_by_path(const std::string& path, int period, double& value, std::string& error);

// Internal steps, open for tests; call with the collector lock held.
double average_perf_counter(const perf_counter_entry& entry, int period);
void widen_perf_counter_history(perf_counter_entry& entry, int period);
void deactivate_perf_counter(perf_counter_entry& entry);

// Counter-path layer over the source (results are counter status codes, 0 for success).
// The name of an object or counter by its standard index, in the system's language;
// TRV_UNKNOWN_COUNTER_NAME when the name table does not have it.
constexpr const char* TRV_UNKNOWN_COUNTER_NAME = "UnknownPerformanceCounter";
std::string get_counter_name(uint32_t index);
// Frees this thread's cache of counter names; every thread that evaluates items or
// collects calls it before it ends.
void release_counter_name_cache();
int check_counter_path(std::string& path);
counter_status make_counter_path(const char* caller, const counter_path_elements& elements, std::string& path);
counter_status open_pdh_query(const char* caller, counter_query_handle& query);
counter_status add_pdh_counter(const char* caller, perf_counter_entry* entry, counter_query_handle query,
                               const std::string& path, counter_handle& counter);
counter_status collect_pdh_query(const char* caller, const std::string& path, counter_query_handle query);
counter_status read_pdh_raw_value(const char* caller, const std::string& path, counter_handle counter,
                                  raw_counter_value& raw);
counter_status measure_counter_once(const char* caller, const std::string& path, double& value);

// The source and clock in use; tests install fakes (nullptr restores the platform's).
void set_counter_source(counter_source* source);
counter_source& active_counter_source();
void set_collector_clock(collector_clock* clock);
collector_clock& active_collector_clock();

// Processor statistics.
constexpr int TRV_CPU_STATE_ONLINE = 0;
constexpr int TRV_CPU_STATE_OFFLINE = 1;
constexpr int TRV_CPU_STATE_UNKNOWN = 2;

void init_collector_data();
void release_collector_data();
// True once the collector thread has registered every processor counter.
bool cpu_collector_started();
int collector_cpu_count();
int init_cpu_collector();
void free_cpu_collector();
// The share of processor time an item type names: 0 for the total busy time (no type
// or "system"), 1 and up for the modes the counter source keeps, -1 for an unknown type.
int cpu_mode_index(const char* type);
// cpu -1 means all processors; mode as cpu_mode_index gives it.
int cpu_counter_value(int cpu, int mode, int period, double& value, std::string& error);
int queue_length_value(int period, double& value, std::string& error);
// The kernel's load averages (1, 5 and 15 minutes) where the system keeps them.
load_average_status kernel_load_averages(double (&averages)[3]);
int list_cpu_states(std::vector<std::pair<int, int>>& states);
int processor_count();
