// The performance counter collector: the counter list, the once-a-second collection
// pass with its 600-second retry of inactive counters, and the history rings with
// their running sums.
#include "trv/perf_collector.h"

#include <algorithm>
#include <cstdlib>
#include <forward_list>

#include "trv/common.h"
#include "trv/log.h"
#include "trv/threads.h"

namespace {

constexpr const char* kNotStarted = "Performance collector is not started.";

struct perf_collector {
  counter_query_handle query = 0;  // 0: not started
  std::forward_list<perf_counter_entry> counters;  // newest first; entries never move
  int64_t next_retry = 0;
  trv_mutex mutex;
};

perf_collector g_collector;

// Holds the mutex for the length of a scope. get_perf_counter_value_by_path calls add_perf_counter
// while holding it, so the mutex must let its owner lock it a second time.
class collector_lock {
 public:
  collector_lock() { TRV_LOCK(&g_collector.mutex); }
  ~collector_lock() { TRV_UNLOCK(&g_collector.mutex); }
  collector_lock(const collector_lock&) = delete;
  collector_lock& operator=(const collector_lock&) = delete;
};

bool started() { return g_collector.query != 0; }

// The caller holds the lock. The interval is not compared: of several entries with the same path,
// the newest is returned.
perf_counter_entry* find_by_path(const std::string& path) {
  for (perf_counter_entry& entry : g_collector.counters) {
    if (entry.counterpath == path) return &entry;
  }
  return nullptr;
}

// The running sum drifts as values come and go; it is summed afresh once per turn
// of a full ring, which costs one addition per sample on average.
void store_value(perf_counter_entry& entry, double value) {
  // After a deactivation history_pos is -1, so the first value lands in slot 0. With an interval
  // of 3 and the values 1, 2, 3 held, a 4 goes to slot 0 and the sum becomes 6 - 1 + 4 = 9.
  entry.history_pos = (entry.history_pos + 1) % entry.interval;
  double& slot = entry.history[static_cast<size_t>(entry.history_pos)];
  // Until the ring is full, the slot may hold a value from before a deactivation, which is not in
  // the sum.
  if (entry.history_count == entry.interval) entry.history_sum -= slot;
  slot = value;
  entry.history_sum += value;
  if (entry.history_count < entry.interval) ++entry.history_count;
  if (entry.history_pos == 0 && entry.history_count == entry.interval) {
    double sum = 0;
    for (double held : entry.history) sum += held;
    entry.history_sum = sum;
  }
}

// Reads one raw sample, combines it with the one before and moves the entry to its next state. The
// caller holds the lock and has just collected the query. A counter that needs two samples waits
// in TRV_PERF_NEED_SECOND for the next pass.
void collect_entry(counter_source& source, perf_counter_entry& entry) {
  if (read_pdh_raw_value("collect_perfstat", entry.counterpath, entry.pdh_counter,
                         entry.raw_samples[entry.raw_slot]) != 0) {
    deactivate_perf_counter(entry);
    return;
  }
  // raw_slot now names the older sample, which the next pass overwrites: after a write to slot 0
  // it is 1, newest is slot 0 and older is slot 1.
  entry.raw_slot ^= 1;
  const raw_counter_value& newest = entry.raw_samples[entry.raw_slot ^ 1];
  const raw_counter_value& older = entry.raw_samples[entry.raw_slot];
  const int state = entry.status;
  // In other states the second slot may be unfilled or date from before a deactivation, so a
  // difference against it would mean nothing.
  const bool has_older = state == TRV_PERF_NEED_SECOND || state == TRV_PERF_READY;

  double value = 0;
  counter_status value_status = 0;
  counter_status outcome =
      source.calculate(entry.pdh_counter, newest, has_older ? &older : nullptr, value, value_status);
  if (outcome == 0 && value_status != TRV_PDH_CSTATUS_VALID_DATA && value_status != TRV_PDH_CSTATUS_NEW_DATA) {
    outcome = value_status;
  }

  switch (outcome) {
    case 0:
      entry.status = TRV_PERF_READY;
      store_value(entry, value);
      return;
    case TRV_PDH_CSTATUS_INVALID_DATA:
      entry.status = TRV_PERF_NEED_SECOND;
      return;
    // State and history stay as they are. The slots have already been swapped, so the next pass
    // measures from the sample just taken.
    case TRV_PDH_CALC_NEGATIVE_DENOMINATOR:
      write_log(LEVEL_DEBUG, "PDH_CALC_NEGATIVE_DENOMINATOR error occurred in counterpath '%s'. Value ignored",
                entry.counterpath.c_str());
      return;
    case TRV_PDH_CALC_NEGATIVE_VALUE:
      write_log(LEVEL_DEBUG, "PDH_CALC_NEGATIVE_VALUE error occurred in counterpath '%s'. Value ignored",
                entry.counterpath.c_str());
      return;
    default:
      write_log(LEVEL_WARNING, "cannot calculate performance counter value \"%s\": %s", entry.counterpath.c_str(),
                source.error_text(outcome).c_str());
      deactivate_perf_counter(entry);
      return;
  }
}

}  // namespace

// A failed mutex ends the process. A failed query returns FAIL and leaves the handle at 0, so that
// started() stays false.
int init_perf_collector(bool with_mutex) {
  write_log(LEVEL_DEBUG, "In %s()", "init_perf_collector");
  if (with_mutex && trv_lock_create(&g_collector.mutex, TRV_MUTEX_PERFSTAT) != SUCCEED) {
    trv_print_error("cannot create mutex for performance counters");
    exit(EXIT_FAILURE);
  }
  int result = FAIL;
  if (open_pdh_query("init_perf_collector", g_collector.query) == 0) {
    g_collector.next_retry = active_collector_clock().now() + TRV_PERF_RETRY_SECONDS;
    result = SUCCEED;
  } else {
    g_collector.query = 0;
  }
  write_log(LEVEL_DEBUG, "End of %s():%s", "init_perf_collector", trv_status_name(result));
  return result;
}

// Counters are removed before their query is closed. Pointers obtained from add_perf_counter are
// dead after this.
void close_perf_collector() {
  if (!started()) return;
  counter_source& source = active_counter_source();
  {
    // This scope ends before the mutex is destroyed, which must not happen while it is held.
    collector_lock lock;
    for (perf_counter_entry& entry : g_collector.counters) {
      if (entry.pdh_counter != 0) {
        source.remove_counter(entry.pdh_counter);
        entry.pdh_counter = 0;
      }
    }
    source.close_query(g_collector.query);
    g_collector.query = 0;
    g_collector.counters.clear();
  }
  trv_lock_destroy(&g_collector.mutex);
  g_collector.mutex.handle = nullptr;
}

bool perf_collector_started() { return started(); }

// The returned pointer stays valid until drop_perf_counter or close_perf_collector. A named
// counter matches by name alone, an unnamed one by path and interval, so a path may be listed
// several times. interval must be at least 1: it is the ring's length and the divisor in
// store_value.
perf_counter_entry* add_perf_counter(const char* name, const std::string& path, int interval, std::string& error,
                                     bool english, bool* created) {
  write_log(LEVEL_DEBUG, "In %s() counter:'%s' interval:%d", "add_perf_counter", path.c_str(), interval);
  perf_counter_entry* result = nullptr;
  if (created != nullptr) *created = false;
  {
    collector_lock lock;
    if (!started()) {
      error = kNotStarted;
    } else {
      for (perf_counter_entry& entry : g_collector.counters) {
        const bool same = name != nullptr ? entry.name && *entry.name == name
                                          : entry.counterpath == path && entry.interval == interval;
        if (same) {
          write_log(LEVEL_DEBUG, "%s() counter '%s' already exists", "add_perf_counter", path.c_str());
          result = &entry;
          break;
        }
      }
      if (result == nullptr) {
        perf_counter_entry& entry = g_collector.counters.emplace_front();
        if (name != nullptr) entry.name = name;
        entry.counterpath = path;
        entry.english = english;
        entry.interval = interval;
        entry.history.assign(static_cast<size_t>(interval), 0.0);
        const counter_status status =
            add_pdh_counter("add_perf_counter", &entry, g_collector.query, path, entry.pdh_counter);
        // A missing instance is accepted because it may appear later, for example when a processor
        // goes online.
        if (status != 0 && status != TRV_PDH_CSTATUS_NO_INSTANCE) {
          error = "Invalid performance counter format.";
        } else {
          result = &entry;
        }
        if (created != nullptr) *created = true;
      }
    }
  }
  write_log(LEVEL_DEBUG, "End of %s(): %s", "add_perf_counter", trv_status_name(result != nullptr ? SUCCEED : FAIL));
  return result;
}

void drop_perf_counter(perf_counter_entry* entry) {
  collector_lock lock;
  auto before = g_collector.counters.before_begin();
  // before trails one step behind, because a singly linked list can erase only the element after a
  // given one.
  for (auto it = g_collector.counters.begin(); it != g_collector.counters.end(); before = it++) {
    if (&*it != entry) continue;
    if (it->pdh_counter != 0) active_counter_source().remove_counter(it->pdh_counter);
    g_collector.counters.erase_after(before);
    return;
  }
}

// Retries the inactive counters if that is due, collects the query once, then reads the active
// counters from that snapshot. Without a started collector or any counters it does nothing.
void collect_perfstat() {
  write_log(LEVEL_DEBUG, "In %s()", "collect_perfstat");
  {
    collector_lock lock;
    if (started() && !g_collector.counters.empty()) {
      counter_source& source = active_counter_source();
      const int64_t now = active_collector_clock().now();
      // A clock set back would otherwise put the next retry pass that far away.
      if (g_collector.next_retry - now > TRV_PERF_RETRY_SECONDS) g_collector.next_retry = now + TRV_PERF_RETRY_SECONDS;
      // Comes before the collection, so that counters added again are already part of it.
      if (now >= g_collector.next_retry) {
        for (perf_counter_entry& entry : g_collector.counters) {
          if (entry.status == TRV_PERF_INACTIVE) {
            add_pdh_counter("collect_perfstat", &entry, g_collector.query, entry.counterpath, entry.pdh_counter);
          }
        }
        g_collector.next_retry = now + TRV_PERF_RETRY_SECONDS;
      }

      // A failed collection makes the active counters start over. They wait for the next retry
      // pass, not just for the next collection.
      if (const counter_status status = source.collect(g_collector.query); status != 0) {
        for (perf_counter_entry& entry : g_collector.counters) {
          if (entry.status != TRV_PERF_INACTIVE) deactivate_perf_counter(entry);
        }
        write_log(LEVEL_DEBUG, "%s() call to PdhCollectQueryData() failed: %s", "collect_perfstat",
                  source.error_text(status).c_str());
      } else {
        for (perf_counter_entry& entry : g_collector.counters) {
          if (entry.status != TRV_PERF_INACTIVE) collect_entry(source, entry);
        }
      }
    }
  }
  write_log(LEVEL_DEBUG, "End of %s()", "collect_perfstat");
}

// Forgets the samples by resetting positions and counts. The old numbers remain in history and
// raw_samples, but the count and the status keep them from being used. The counter handle is left
// as it is.
void deactivate_perf_counter(perf_counter_entry& entry) {
  write_log(LEVEL_DEBUG, "deactivate_perf_counter() counterpath:'%s'", entry.counterpath.c_str());
  entry.status = TRV_PERF_INACTIVE;
  entry.history_pos = -1;
  entry.history_count = 0;
  entry.raw_slot = 0;
  entry.history_sum = 0;
}

// Averages the latest period values, or as many as there are; period must be at least 1. In a ring
// of 5 with the latest value in slot 1, a period of 3 reads slots 1, 0 and 4. The caller holds the
// lock.
double average_perf_counter(const perf_counter_entry& entry, int period) {
  if (entry.status != TRV_PERF_READY || period > entry.interval || entry.history_count == 0) return 0;
  if (period == entry.interval) return entry.history_sum / entry.history_count;

  const int count = std::min(entry.history_count, period);
  double sum = 0;
  int pos = entry.history_pos;
  for (int i = 0; i < count; ++i) {
    sum += entry.history[static_cast<size_t>(pos)];
    pos = pos == 0 ? entry.interval - 1 : pos - 1;
  }
  return sum / count;
}

// Keeps the values, their count and their sum. A ring of 4, 2, 3 with the latest value in slot 0,
// widened from 3 to 5, becomes 4, 0, 0, 2, 3: going back from slot 0 still meets 4, 3, 2, and new
// values fill the gap first.
void widen_perf_counter_history(perf_counter_entry& entry, int period) {
  if (period <= entry.interval) return;
  const int old_interval = entry.interval;
  entry.history.resize(static_cast<size_t>(period), 0.0);
  // Values after the latest one are the older part of a wrapped ring: they move to
  // the end so that going backwards from the latest still meets them in order.
  if (entry.history_count > entry.history_pos + 1) {
    // Taken after the resize, which may have moved the storage.
    const auto begin = entry.history.begin();
    // Source and target can overlap, with the target further on, so the move has to start from the
    // end.
    std::move_backward(begin + entry.history_pos + 1, begin + old_interval, begin + period);
    std::fill(begin + entry.history_pos + 1, begin + entry.history_pos + 1 + (period - old_interval), 0.0);
  }
  entry.interval = period;
}

// entry must still be in the list, or be null, which counts as not ready. The ring is not widened
// here, so a period above the entry's interval yields 0.
int get_perf_counter_value(perf_counter_entry* entry, int period, double& value, std::string& error) {
  write_log(LEVEL_DEBUG, "In %s() path:%s interval:%d", "get_perf_counter_value",
            entry != nullptr ? entry->counterpath.c_str() : "", period);
  int result = FAIL;
  {
    collector_lock lock;
    if (!started()) {
      error = kNotStarted;
    } else if (entry != nullptr && entry->status == TRV_PERF_READY) {
      value = average_perf_counter(*entry, period);
      result = SUCCEED;
    } else {
      error = "Performance counter is not ready.";
    }
  }
  write_log(LEVEL_DEBUG, "End of %s():%s", "get_perf_counter_value", trv_status_name(result));
  return result;
}

// Asking for an unlisted path also adds it, so that later calls can find a history. Until the
// counter is ready, the value comes from a single measurement.
int get_perf_counter_value_by_path(const std::string& path, int period, double& value, std::string& error) {
  write_log(LEVEL_DEBUG, "In %s() path:%s interval:%d", "get_perf_counter_value_by_path", path.c_str(), period);
  int result = FAIL;
  bool measure_once = false;
  {
    collector_lock lock;
    if (!started()) {
      error = kNotStarted;
    } else if (perf_counter_entry* entry = find_by_path(path); entry != nullptr) {
      // Done whether or not the counter is ready, so that the history gathered from now on covers
      // the longer period.
      if (entry->interval < period) widen_perf_counter_history(*entry, period);
      if (entry->status == TRV_PERF_READY) {
        value = average_perf_counter(*entry, period);
        result = SUCCEED;
      } else {
        measure_once = true;
      }
    } else if (add_perf_counter(nullptr, path, period, error) != nullptr) {
      measure_once = true;
    }
  }
  // Runs after the lock is released, so that the measurement does not hold up the collection pass.
  if (measure_once && measure_counter_once("get_perf_counter_value_by_path", path, value) == 0) result = SUCCEED;
  write_log(LEVEL_DEBUG, "End of %s():%s", "get_perf_counter_value_by_path", trv_status_name(result));
  return result;
}

// Averages over the counter's whole interval. Unlike the lookup by path, it cannot add an unknown
// counter, as it has no path for it.
int get_perf_counter_value_by_name(const std::string& name, double& value, std::string& error) {
  write_log(LEVEL_DEBUG, "In %s() name:%s", "get_perf_counter_value_by_name", name.c_str());
  int result = FAIL;
  // A copy, because the entry may be dropped once the lock is released. If it stays empty, there
  // is nothing to measure.
  std::string path_to_measure;
  {
    collector_lock lock;
    if (!started()) {
      error = kNotStarted;
    } else {
      perf_counter_entry* found = nullptr;
      for (perf_counter_entry& entry : g_collector.counters) {
        if (entry.name && *entry.name == name) {
          found = &entry;
          break;
        }
      }
      if (found == nullptr) {
        error = trv_format("Unknown performance counter name: %s.", name.c_str());
      } else if (found->status == TRV_PERF_READY) {
        value = average_perf_counter(*found, found->interval);
        result = SUCCEED;
      } else {
        path_to_measure = found->counterpath;
      }
    }
  }
  if (!path_to_measure.empty() &&
      measure_counter_once("get_perf_counter_value_by_name", path_to_measure, value) == 0) {
    result = SUCCEED;
  }
  write_log(LEVEL_DEBUG, "End of %s():%s", "get_perf_counter_value_by_name", trv_status_name(result));
  return result;
}
