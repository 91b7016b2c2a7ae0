// The collector data: the processor-time counters (all processors and each one) and
// the processor queue length, registered with the performance counter collector by
// the collector thread and read by the processor items.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/log.h"
#include "trv/perf_collector.h"

namespace {

// Standard indexes of the names, translated to the system's language on lookup.
constexpr uint32_t kProcessorObjectIndex = 238;
constexpr uint32_t kProcessorTimeIndex = 6;
constexpr uint32_t kSystemObjectIndex = 2;
constexpr uint32_t kQueueLengthIndex = 44;

// The slots are atomic because the collector thread sets and clears them while other threads may
// read them. The vector keeps its size after creation: 4 processors need 5 slots, and processor 3
// is in slot 4.
struct collector_data {
  std::vector<std::atomic<perf_counter_entry*>> cpu_counters;  // 0: all; i: processor i - 1
  std::atomic<perf_counter_entry*> queue_length_counter{nullptr};
  int cpu_count = 0;
};

// Null before init_collector_data and after release_collector_data, so the readers here test it
// first.
std::atomic<collector_data*> g_collector_data{nullptr};

}  // namespace

void init_collector_data() {
  write_log(LEVEL_DEBUG, "In %s()", "init_collector_data");
  auto data = std::make_unique<collector_data>();
  data->cpu_count = processor_count();
  // Built at its full size, since atomics cannot be moved by a growing vector. Each slot starts as
  // null.
  data->cpu_counters = std::vector<std::atomic<perf_counter_entry*>>(static_cast<size_t>(data->cpu_count) + 1);
  g_collector_data = data.release();
  write_log(LEVEL_DEBUG, "End of %s()", "init_collector_data");
}

// Readers use the data without a lock, so this must wait until the workers have ended. A second
// call deletes null, which does nothing.
void release_collector_data() { delete g_collector_data.exchange(nullptr); }

// The queue length counter is registered last and dropped first, so its presence means that the
// processor counters were registered as well.
bool cpu_collector_started() {
  const collector_data* data = g_collector_data;
  return data != nullptr && data->queue_length_counter != nullptr;
}

int collector_cpu_count() {
  const collector_data* data = g_collector_data;
  return data != nullptr ? data->cpu_count : 0;
}

int processor_count() { return active_counter_source().processor_count(); }

// Stops at the first counter that fails and leaves the earlier ones registered; the caller has to
// call free_cpu_collector after a FAIL, as run_collector does.
int init_cpu_collector() {
  write_log(LEVEL_DEBUG, "In %s()", "init_cpu_collector");
  if (g_collector_data == nullptr) {
    write_log(LEVEL_DEBUG, "End of %s():%s", "init_cpu_collector", trv_status_name(FAIL));
    return FAIL;
  }
  collector_data& data = *g_collector_data;
  int result = FAIL;
  std::string error;
  std::string path;

  counter_path_elements elements;
  elements.object = get_counter_name(kProcessorObjectIndex);
  elements.counter = get_counter_name(kProcessorTimeIndex);
  bool all_added = true;
  // With 2 processors the instances are _Total, 0 and 1, stored in slots 0, 1 and 2.
  for (int i = 0; i <= data.cpu_count && all_added; ++i) {
    elements.instance = i == 0 ? "_Total" : std::to_string(i - 1);
    if (make_counter_path("init_cpu_collector", elements, path) != 0) {
      all_added = false;
      break;
    }
    perf_counter_entry* entry = add_perf_counter(nullptr, path, TRV_PERF_MAX_INTERVAL, error);
    data.cpu_counters[static_cast<size_t>(i)] = entry;
    if (entry == nullptr) all_added = false;
  }

  if (all_added) {
    elements.object = get_counter_name(kSystemObjectIndex);
    elements.counter = get_counter_name(kQueueLengthIndex);
    // Clears the processor number left from the loop; the queue length belongs to the whole
    // system.
    elements.instance.clear();
    if (make_counter_path("init_cpu_collector", elements, path) == 0) {
      data.queue_length_counter = add_perf_counter(nullptr, path, TRV_PERF_MAX_INTERVAL, error);
      if (data.queue_length_counter != nullptr) result = SUCCEED;
    }
  }

  // As nothing is tried after a failure, path still names the counter that could not be added.
  if (!error.empty()) {
    write_log(LEVEL_WARNING, "cannot add performance counter \"%s\": %s", path.c_str(), error.c_str());
  }
  write_log(LEVEL_DEBUG, "End of %s():%s", "init_cpu_collector", trv_status_name(result));
  return result;
}

// Also handles a partly registered set: exchange empties each slot before its counter is dropped,
// so no counter is dropped twice and a repeated call finds only nulls.
void free_cpu_collector() {
  write_log(LEVEL_DEBUG, "In %s()", "free_cpu_collector");
  collector_data* data = g_collector_data;
  if (data != nullptr) {
    if (perf_counter_entry* queue = data->queue_length_counter.exchange(nullptr); queue != nullptr) {
      drop_perf_counter(queue);
    }
    for (std::atomic<perf_counter_entry*>& slot : data->cpu_counters) {
      if (perf_counter_entry* entry = slot.exchange(nullptr); entry != nullptr) drop_perf_counter(entry);
    }
  }
  write_log(LEVEL_DEBUG, "End of %s()", "free_cpu_collector");
}

int cpu_counter_value(int cpu, int period, double& value, std::string& error) {
  collector_data* data = g_collector_data;
  // cpu -1 means all processors and reads slot 0. With 4 processors, 3 reads slot 4 and 4 is
  // refused, which keeps the index inside the vector.
  if (data == nullptr || cpu < -1 || cpu >= data->cpu_count) return FAIL;
  return get_perf_counter_value(data->cpu_counters[static_cast<size_t>(cpu + 1)], period, value, error);
}

int queue_length_value(int period, double& value, std::string& error) {
  collector_data* data = g_collector_data;
  if (data == nullptr) return FAIL;
  return get_perf_counter_value(data->queue_length_counter, period, value, error);
}

// Appends one pair of processor number and state per processor without clearing the list first; on
// FAIL nothing is added.
int list_cpu_states(std::vector<std::pair<int, int>>& states) {
  if (!cpu_collector_started()) return FAIL;
  collector_data& data = *g_collector_data;
  for (int cpu = 0; cpu < data.cpu_count; ++cpu) {
    const perf_counter_entry* entry = data.cpu_counters[static_cast<size_t>(cpu) + 1];
    int state = TRV_CPU_STATE_UNKNOWN;
    if (entry != nullptr) {
      switch (entry->status) {
        case TRV_PERF_READY: state = TRV_CPU_STATE_ONLINE; break;
        case TRV_PERF_INACTIVE:
        // A counter still waiting for its second sample is reported as offline until its status
        // becomes ready.
        case TRV_PERF_NEED_SECOND: state = TRV_CPU_STATE_OFFLINE; break;
        default: state = TRV_CPU_STATE_UNKNOWN; break;
      }
    }
    states.emplace_back(cpu, state);
  }
  return SUCCEED;
}
