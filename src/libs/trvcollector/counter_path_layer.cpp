// The thin layer over the counter source that the collector and the items share: name
// lookup by index, path checking and making, queries, adding, reading, and the
// one-shot measurement. Each step logs in its caller's name.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "collector_internal.h"
#include "trv/common.h"
#include "trv/log.h"
#include "trv/perf_collector.h"

namespace {

constexpr const char* kUnknownCounterName = TRV_UNKNOWN_COUNTER_NAME;

// Per thread, so that no lock is needed; newest first. On the heap until
// release_counter_name_cache(): with the Windows runtime, a thread_local object
// destroyed at the end of its thread can make the process hang later in exit().
using counter_name_cache = std::vector<std::pair<uint32_t, std::string>>;
thread_local counter_name_cache* t_counter_names = nullptr;

counter_name_cache& counter_names() {
  if (t_counter_names == nullptr) t_counter_names = new counter_name_cache;
  return *t_counter_names;
}

// Plain digits only: "238" counts as an index, while "", "-1" and "% Processor Time" do not.
bool is_decimal_number(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A name index as written in a path; numbers too large for an index cannot name anything.
uint32_t name_index(const std::string& digits) {
  // The largest index, 4294967295, has ten digits. The test below catches ten-digit numbers above
  // it, so 4294967296 becomes UINT32_MAX instead of wrapping round to index 0.
  if (digits.size() > 10) return UINT32_MAX;
  const unsigned long long number = strtoull(digits.c_str(), nullptr, 10);
  return number > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(number);
}

}  // namespace

// Other threads keep the names they hold. A thread that has looked nothing up gets no list made
// for it here.
void forget_counter_names() {
  if (t_counter_names != nullptr) t_counter_names->clear();
}

// Frees the calling thread's list only, so a thread that looked names up has to call this itself
// before it ends, or the list leaks. The pointer goes back to null, so a later lookup just starts
// a new list.
void release_counter_name_cache() {
  delete t_counter_names;
  t_counter_names = nullptr;
}

// Searches this thread's list first and asks the source only on a miss. A failed lookup is not
// remembered, so the next call asks again; the caller recognises it by comparing the result with
// TRV_UNKNOWN_COUNTER_NAME.
std::string get_counter_name(uint32_t index) {
  write_log(LEVEL_DEBUG, "In %s() pdhIndex:%u", "get_counter_name", index);
  for (const auto& [cached_index, name] : counter_names()) {
    if (cached_index == index) {
      write_log(LEVEL_DEBUG, "End of %s():SUCCEED", "get_counter_name");
      return name;
    }
  }
  counter_source& source = active_counter_source();
  std::string name;
  if (const counter_status status = source.lookup_name_by_index(index, name); status != 0) {
    write_log(LEVEL_ERROR, "PdhLookupPerfNameByIndex() failed: %s", source.error_text(status).c_str());
    write_log(LEVEL_DEBUG, "End of %s():FAIL", "get_counter_name");
    return kUnknownCounterName;
  }
  counter_names().insert(counter_names().begin(), {index, name});
  write_log(LEVEL_DEBUG, "End of %s():SUCCEED", "get_counter_name");
  return name;
}

// The caller's path changes only on success. A path of exactly TRV_COUNTER_PATH_MAX characters is
// refused too, since the buffer also needs room for the ending null.
counter_status make_counter_path(const char* caller, const counter_path_elements& elements, std::string& path) {
  counter_source& source = active_counter_source();
  std::string made;
  counter_status status = source.make_counter_path(elements, made);
  // The path must fit the 2048-byte buffers that every user of a path has.
  if (status == 0 && made.size() >= TRV_COUNTER_PATH_MAX) status = TRV_PDH_INSUFFICIENT_BUFFER;
  if (status != 0) {
    write_log(LEVEL_ERROR, "%s(): cannot make counterpath for \"\\%s\\%s\": %s", caller, elements.object.c_str(),
              elements.counter.c_str(), source.error_text(status).c_str());
    return status;
  }
  path = std::move(made);
  return 0;
}

// Rewrites a path that uses name indexes into one with names: on an English system
// "\238(_Total)\6" becomes "\Processor(_Total)\% Processor Time". Object and counter are judged
// separately, so one may be a number and the other a name.
int check_counter_path(std::string& path) {
  counter_source& source = active_counter_source();
  size_t size = 0;
  counter_status status = source.counter_path_size(path, size);
  // Being told that more room is needed is a normal answer to a size request, so it does not count
  // as a failure.
  if (status != 0 && status != TRV_PDH_MORE_DATA) {
    write_log(LEVEL_ERROR, "cannot get required buffer size for counter path '%s': %s", path.c_str(),
              source.error_text(status).c_str());
    return FAIL;
  }
  counter_path_elements elements;
  if (status = source.parse_counter_path(path, elements); status != 0) {
    write_log(LEVEL_ERROR, "cannot parse counter path '%s': %s", path.c_str(), source.error_text(status).c_str());
    return FAIL;
  }

  const bool object_by_index = is_decimal_number(elements.object);
  const bool counter_by_index = is_decimal_number(elements.counter);
  // A path already written with names is left exactly as it was given, not rebuilt.
  if (!object_by_index && !counter_by_index) return SUCCEED;

  if (object_by_index) elements.object = get_counter_name(name_index(elements.object));
  if (counter_by_index) elements.counter = get_counter_name(name_index(elements.counter));
  std::string converted;
  if (make_counter_path("check_counter_path", elements, converted) != 0) return FAIL;
  path = std::move(converted);
  write_log(LEVEL_DEBUG, "counter path converted to '%s'", path.c_str());
  return SUCCEED;
}

// On success the query belongs to the caller, who has to close it.
counter_status open_pdh_query(const char* caller, counter_query_handle& query) {
  counter_source& source = active_counter_source();
  const counter_status status = source.open_query(query);
  if (status != 0) {
    write_log(LEVEL_ERROR, "%s(): call to PdhOpenQuery() failed: %s", caller, source.error_text(status).c_str());
  }
  return status;
}

// The counter handle goes in and out: 0 asks for a new counter, while one already held is only
// validated again. The entry may be null, as in a one-shot measurement; otherwise its status
// follows the outcome.
counter_status add_pdh_counter(const char* caller, perf_counter_entry* entry, counter_query_handle query,
                               const std::string& path, counter_handle& counter) {
  counter_source& source = active_counter_source();
  counter_status status = 0;
  // An English path is checked by adding it: the path check knows only the local names.
  const bool english = entry != nullptr && entry->english;
  if (counter == 0) {
    status = english ? source.add_english_counter(query, path, counter) : source.add_counter(query, path, counter);
  }
  if (status == 0 && !english) status = source.validate_path(path);

  if (status != 0) {
    // The handle is cleared only when the removal worked. One that is still held stays non-zero,
    // so a later call does not add a second counter beside it.
    if (counter != 0 && source.remove_counter(counter) == 0) counter = 0;
    if (entry != nullptr) entry->status = TRV_PERF_INACTIVE;
    write_log(LEVEL_DEBUG, "%s(): unable to add PerfCounter '%s': %s", caller, path.c_str(),
              source.error_text(status).c_str());
  } else {
    if (entry != nullptr) entry->status = TRV_PERF_ADDED;
    write_log(LEVEL_DEBUG, "%s(): PerfCounter '%s' successfully added", caller, path.c_str());
  }
  return status;
}

// Collects for the whole query; the path serves only the log message.
counter_status collect_pdh_query(const char* caller, const std::string& path, counter_query_handle query) {
  counter_source& source = active_counter_source();
  const counter_status status = source.collect(query);
  if (status != 0) {
    write_log(LEVEL_DEBUG, "%s(): cannot collect data '%s': %s", caller, path.c_str(),
              source.error_text(status).c_str());
  }
  return status;
}

// A read can succeed while the reading itself is marked bad. Both cases come back as one non-zero
// status, so callers need to test only the result.
counter_status read_pdh_raw_value(const char* caller, const std::string& path, counter_handle counter,
                                  raw_counter_value& raw) {
  counter_source& source = active_counter_source();
  counter_status status = source.read_raw(counter, raw);
  if (status == 0 && raw.status != TRV_PDH_CSTATUS_VALID_DATA && raw.status != TRV_PDH_CSTATUS_NEW_DATA) {
    status = raw.status;
  }
  if (status != 0) {
    write_log(LEVEL_DEBUG, "%s(): cannot get counter value '%s': %s", caller, path.c_str(),
              source.error_text(status).c_str());
  }
  return status;
}

// Opens a query of its own for a single value and closes it again. The value is written only on
// success, and a rate counter holds the calling thread for a one-second pause.
counter_status measure_counter_once(const char* caller, const std::string& path, double& value) {
  counter_source& source = active_counter_source();
  counter_query_handle query = 0;
  counter_status status = open_pdh_query(caller, query);
  if (status != 0) return status;

  counter_handle counter = 0;
  // The failed add has already tried to remove its counter, so only the query is left to close.
  if (status = add_pdh_counter(caller, nullptr, query, path, counter); status != 0) {
    source.close_query(query);
    return status;
  }

  raw_counter_value first;
  raw_counter_value second;
  if ((status = collect_pdh_query(caller, path, query)) == 0 &&
      (status = read_pdh_raw_value(caller, path, counter, first)) == 0) {
    double calculated = 0;
    counter_status value_status = 0;
    // Without an earlier reading, a counter that shows a momentary figure gets its value here,
    // while a rate such as processor time reports invalid data and takes the second reading below.
    status = source.calculate(counter, first, nullptr, calculated, value_status);
    // A rate needs two readings; the library may say so through either status.
    bool measured = true;
    if (status == TRV_PDH_CSTATUS_INVALID_DATA ||
        (status == 0 && value_status == TRV_PDH_CSTATUS_INVALID_DATA)) {
      active_collector_clock().pause_one_second();
      if ((status = collect_pdh_query(caller, path, query)) != 0 ||
          (status = read_pdh_raw_value(caller, path, counter, second)) != 0) {
        write_log(LEVEL_DEBUG, "%s(): cannot calculate counter value '%s': %s", caller, path.c_str(),
                  source.error_text(status).c_str());
        // This failure has just been logged, so the block below must neither log it again nor
        // store a value.
        measured = false;
      } else {
        // The newer reading goes first and the older one second, as a rate is worked out from the
        // change between them.
        status = source.calculate(counter, second, &first, calculated, value_status);
      }
    }
    if (measured) {
      // Valid and new data are the two good value statuses, 0 and 1; anything above them turns a
      // formally successful calculation into a failure.
      if (status == 0 && value_status > TRV_PDH_CSTATUS_NEW_DATA) status = value_status;
      if (status != 0) {
        write_log(LEVEL_DEBUG, "%s(): cannot calculate counter value '%s': %s", caller, path.c_str(),
                  source.error_text(status).c_str());
      } else {
        value = calculated;
      }
    }
  }

  // Success and failure after the add both end here. The results of the clean-up are ignored, so
  // the caller gets the status of the measurement itself.
  source.remove_counter(counter);
  source.close_query(query);
  return status;
}
