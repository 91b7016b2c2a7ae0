// Where performance counter values come from. The collector, its histories and the
// processor items are written once over this interface: on Windows it is the
// Performance Data Helper library, on Linux a source computed from /proc, and in tests
// a fake. Status codes are the counter library's own, so that every message and
// decision reads the same on both targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using counter_status = uint32_t;

constexpr counter_status TRV_PDH_CSTATUS_VALID_DATA = 0x00000000;
constexpr counter_status TRV_PDH_CSTATUS_NEW_DATA = 0x00000001;
constexpr counter_status TRV_PDH_CSTATUS_NO_INSTANCE = 0x800007D1;
constexpr counter_status TRV_PDH_MORE_DATA = 0x800007D2;
constexpr counter_status TRV_PDH_CALC_NEGATIVE_DENOMINATOR = 0x800007D6;
constexpr counter_status TRV_PDH_CALC_NEGATIVE_VALUE = 0x800007D8;
constexpr counter_status TRV_PDH_CSTATUS_NO_OBJECT = 0xC0000BB8;
constexpr counter_status TRV_PDH_CSTATUS_NO_COUNTER = 0xC0000BB9;
constexpr counter_status TRV_PDH_CSTATUS_INVALID_DATA = 0xC0000BBA;
constexpr counter_status TRV_PDH_INVALID_HANDLE = 0xC0000BBC;
constexpr counter_status TRV_PDH_INVALID_ARGUMENT = 0xC0000BBD;
constexpr counter_status TRV_PDH_CSTATUS_BAD_COUNTERNAME = 0xC0000BC0;
constexpr counter_status TRV_PDH_INSUFFICIENT_BUFFER = 0xC0000BC2;
constexpr counter_status TRV_PDH_NO_DATA = 0x800007D5;

// Formatting of calculated values: doubles, percentages not capped at 100.
constexpr uint32_t TRV_PDH_FMT_DOUBLE_NOCAP100 = 0x8200;

// One raw reading of a counter.
struct raw_counter_value {
  counter_status status = 0;
  int64_t timestamp = 0;  // 100-nanosecond units
  int64_t first = 0;
  int64_t second = 0;
  uint32_t multi_count = 0;
};

// The parts of a counter path: [\\machine]\object[(parent/instance#index)]\counter.
struct counter_path_elements {
  std::string machine;
  std::string object;
  std::string instance;
  std::string parent_instance;
  uint32_t instance_index = 0;
  std::string counter;
};

// A share of processor time beyond the total busy time that some systems keep: the
// type an item names it by ("user") and its counter under \Processor(...) ("% User Time").
struct processor_mode {
  std::string type;
  std::string counter;
};

// What the kernel keeps of the processor load.
enum class load_average_status {
  not_kept,  // the load is the collector's average of the processor queue length
  read,      // the kernel's own averages over 1, 5 and 15 minutes were read
  failed,    // the system keeps them, but they could not be read
};

// Handles are opaque to the collector; 0 means none.
using counter_query_handle = uintptr_t;
using counter_handle = uintptr_t;

class counter_source {
 public:
  virtual ~counter_source() = default;

  virtual counter_status open_query(counter_query_handle& query) = 0;
  virtual void close_query(counter_query_handle query) = 0;
  virtual counter_status add_counter(counter_query_handle query, const std::string& path, counter_handle& counter) = 0;
  // Adds a counter by its English path, whatever the system's language; for systems
  // whose names are English anyway this is add_counter.
  virtual counter_status add_english_counter(counter_query_handle query, const std::string& path,
                                             counter_handle& counter) {
    return add_counter(query, path, counter);
  }
  virtual counter_status validate_path(const std::string& path) = 0;
  virtual counter_status remove_counter(counter_handle counter) = 0;
  // Takes one reading of every counter of the query.
  virtual counter_status collect(counter_query_handle query) = 0;
  virtual counter_status read_raw(counter_handle counter, raw_counter_value& raw) = 0;
  // A value from the newest reading and, for counters that need two, the older one
  // (nullptr when there is none); `value_status` is the value's own status.
  virtual counter_status calculate(counter_handle counter, const raw_counter_value& newest,
                                   const raw_counter_value* older, double& value, counter_status& value_status) = 0;

  // Path parsing in two steps, as the counter library does it: first the size it
  // needs (0 or TRV_PDH_MORE_DATA are success), then the parts.
  virtual counter_status counter_path_size(const std::string& path, size_t& size) = 0;
  virtual counter_status parse_counter_path(const std::string& path, counter_path_elements& elements) = 0;
  virtual counter_status make_counter_path(const counter_path_elements& elements, std::string& path) = 0;
  // The local name of an object or counter by its standard index.
  virtual counter_status lookup_name_by_index(uint32_t index, std::string& name) = 0;

  // "[0x%08lX] " and the counter library's text for the code.
  virtual std::string error_text(counter_status status) = 0;

  // Number of processors the system reports now.
  virtual int processor_count() = 0;

  // Processor time by mode, collected beside the total for every processor; none where
  // the system gives only the total.
  virtual std::vector<processor_mode> processor_modes() { return {}; }
  // The kernel's load averages, where it keeps them.
  virtual load_average_status read_load_averages(double (&averages)[3]) {
    (void)averages;
    return load_average_status::not_kept;
  }
};

// The time the collector works with. Tests replace it to step through minutes at once.
class collector_clock {
 public:
  virtual ~collector_clock() = default;
  // Seconds since the epoch.
  virtual int64_t now() = 0;
  // The pause between the two readings of a one-shot measurement (one second, ended
  // early by a stop request).
  virtual void pause_one_second() = 0;
};

// The source of this platform (Performance Data Helper or /proc), made on first use.
counter_source& platform_counter_source();
