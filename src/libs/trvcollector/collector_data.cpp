// The collector data: the processor-time counters (all processors and each one) and
// the processor queue length, registered with the performance counter collector by
// the collector thread and read by the processor items.
#include <atomic>
#include <cstring>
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

// The counters of one share of processor time: 0 all processors; i processor i - 1.
using processor_counters = std::vector<std::atomic<perf_counter_entry*>>;

struct collector_data {
  processor_counters cpu_counters;  // the total busy time
  std::vector<processor_mode> modes;  // the other shares the source keeps, if any
  std::vector<processor_counters> mode_counters;  // in the order of modes
  std::atomic<perf_counter_entry*> queue_length_counter{nullptr};
  std::atomic<bool> started{false};  // every counter the items need is in the collector
  int cpu_count = 0;
};

std::atomic<collector_data*> g_collector_data{nullptr};

}  // namespace

void init_collector_data() {
  write_log(LEVEL_DEBUG, "In %s()", "init_collector_data");
  auto data = std::make_unique<collector_data>();
  data->cpu_count = processor_count();
  data->cpu_counters = processor_counters(static_cast<size_t>(data->cpu_count) + 1);
  data->modes = active_counter_source().processor_modes();
  for (size_t i = 0; i < data->modes.size(); ++i) {
    data->mode_counters.emplace_back(static_cast<size_t>(data->cpu_count) + 1);
  }
  g_collector_data = data.release();
  write_log(LEVEL_DEBUG, "End of %s()", "init_collector_data");
}

void release_collector_data() { delete g_collector_data.exchange(nullptr); }

bool cpu_collector_started() {
  const collector_data* data = g_collector_data;
  return data != nullptr && data->started;
}

int collector_cpu_count() {
  const collector_data* data = g_collector_data;
  return data != nullptr ? data->cpu_count : 0;
}

int processor_count() { return active_counter_source().processor_count(); }

namespace {

// The names the processor counters are made of. By standard index they come in the
// system's language; where the name table cannot give them (a damaged counter registry
// on a real host, or Wine, which has none) the English names are used and the counters
// are added as English paths, which the counter library accepts in any language.
struct processor_counter_names {
  std::string processor_object;
  std::string processor_time;
  std::string system_object;
  std::string queue_length;
  bool english = false;
};

processor_counter_names look_up_processor_counter_names() {
  processor_counter_names names;
  names.processor_object = get_counter_name(kProcessorObjectIndex);
  names.processor_time = get_counter_name(kProcessorTimeIndex);
  names.system_object = get_counter_name(kSystemObjectIndex);
  names.queue_length = get_counter_name(kQueueLengthIndex);
  for (const std::string* name : {&names.processor_object, &names.processor_time, &names.system_object,
                                  &names.queue_length}) {
    if (*name == TRV_UNKNOWN_COUNTER_NAME) names.english = true;
  }
  if (names.english) {
    names.processor_object = "Processor";
    names.processor_time = "% Processor Time";
    names.system_object = "System";
    names.queue_length = "Processor Queue Length";
  }
  return names;
}

// Adds one counter per processor and one for all of them, `elements` naming the object
// and counter. By local names every one must be added; by English names only the
// total must, and a processor whose counter is missing stays without values.
bool add_processor_counters(const collector_data& data, counter_path_elements elements, bool english,
                            processor_counters& slots, std::string& path, std::string& error) {
  for (int i = 0; i <= data.cpu_count; ++i) {
    elements.instance = i == 0 ? "_Total" : std::to_string(i - 1);
    if (make_counter_path("init_cpu_collector", elements, path) != 0) return false;
    perf_counter_entry* entry = add_perf_counter(nullptr, path, TRV_PERF_MAX_INTERVAL, error, english);
    slots[static_cast<size_t>(i)] = entry;
    if (entry == nullptr && (!english || i == 0)) return false;
    if (entry == nullptr) {
      write_log(LEVEL_DEBUG, "processor counter \"%s\" cannot be added: %s", path.c_str(), error.c_str());
      error.clear();
    }
  }
  return true;
}

}  // namespace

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

  const processor_counter_names names = look_up_processor_counter_names();
  if (names.english) {
    write_log(LEVEL_WARNING, "the performance counter names cannot be looked up by index:"
              " processor counters are added by their English names");
  } else {
    write_log(LEVEL_DEBUG, "processor counters are added by the names of the system's language");
  }

  counter_path_elements elements;
  elements.object = names.processor_object;
  elements.counter = names.processor_time;
  bool all_added = add_processor_counters(data, elements, names.english, data.cpu_counters, path, error);
  for (size_t mode = 0; mode < data.modes.size() && all_added; ++mode) {
    elements.counter = data.modes[mode].counter;
    all_added = add_processor_counters(data, elements, names.english, data.mode_counters[mode], path, error);
  }

  if (all_added) {
    elements.object = names.system_object;
    elements.counter = names.queue_length;
    elements.instance.clear();
    if (make_counter_path("init_cpu_collector", elements, path) == 0) {
      data.queue_length_counter = add_perf_counter(nullptr, path, TRV_PERF_MAX_INTERVAL, error, names.english);
      if (data.queue_length_counter != nullptr) {
        result = SUCCEED;
      } else if (names.english) {
        // The load then answers that its counter is not ready; utilisation works.
        write_log(LEVEL_DEBUG, "processor queue length \"%s\" cannot be added: %s", path.c_str(), error.c_str());
        error.clear();
        result = SUCCEED;
      }
    }
  }

  if (!error.empty()) {
    write_log(LEVEL_WARNING, "cannot add performance counter \"%s\": %s", path.c_str(), error.c_str());
  }
  data.started = result == SUCCEED;
  write_log(LEVEL_DEBUG, "End of %s():%s", "init_cpu_collector", trv_status_name(result));
  return result;
}

void free_cpu_collector() {
  write_log(LEVEL_DEBUG, "In %s()", "free_cpu_collector");
  collector_data* data = g_collector_data;
  if (data != nullptr) {
    data->started = false;
    if (perf_counter_entry* queue = data->queue_length_counter.exchange(nullptr); queue != nullptr) {
      drop_perf_counter(queue);
    }
    auto drop_all = [](processor_counters& slots) {
      for (std::atomic<perf_counter_entry*>& slot : slots) {
        if (perf_counter_entry* entry = slot.exchange(nullptr); entry != nullptr) drop_perf_counter(entry);
      }
    };
    drop_all(data->cpu_counters);
    for (processor_counters& slots : data->mode_counters) drop_all(slots);
  }
  write_log(LEVEL_DEBUG, "End of %s()", "free_cpu_collector");
}

int cpu_mode_index(const char* type) {
  if (type == nullptr || *type == '\0' || strcmp(type, "system") == 0) return 0;
  const collector_data* data = g_collector_data;
  if (data == nullptr) return -1;
  for (size_t i = 0; i < data->modes.size(); ++i) {
    if (data->modes[i].type == type) return static_cast<int>(i) + 1;
  }
  return -1;
}

int cpu_counter_value(int cpu, int mode, int period, double& value, std::string& error) {
  collector_data* data = g_collector_data;
  if (data == nullptr || cpu < -1 || cpu >= data->cpu_count) return FAIL;
  if (mode < 0 || static_cast<size_t>(mode) > data->mode_counters.size()) return FAIL;
  processor_counters& slots = mode == 0 ? data->cpu_counters : data->mode_counters[static_cast<size_t>(mode) - 1];
  return get_perf_counter_value(slots[static_cast<size_t>(cpu + 1)], period, value, error);
}

int queue_length_value(int period, double& value, std::string& error) {
  collector_data* data = g_collector_data;
  if (data == nullptr) return FAIL;
  return get_perf_counter_value(data->queue_length_counter, period, value, error);
}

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
        case TRV_PERF_NEED_SECOND: state = TRV_CPU_STATE_OFFLINE; break;
        default: state = TRV_CPU_STATE_UNKNOWN; break;
      }
    }
    states.emplace_back(cpu, state);
  }
  return SUCCEED;
}

load_average_status kernel_load_averages(double (&averages)[3]) {
  return active_counter_source().read_load_averages(averages);
}
