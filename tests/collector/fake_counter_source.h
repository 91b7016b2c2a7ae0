// A counter source and clock under the test's control: counters are declared by path
// with the value they give, and every failure the collector must survive can be
// switched on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "trv/counter_source.h"
#include "trv/perf_collector.h"

struct fake_counter {
  counter_status add_status = 0;   // what adding the path answers (NO_INSTANCE, NO_OBJECT, ...)
  bool needs_two = true;           // a rate: the first reading gives no value
  double value = 0;                // what the next calculation gives
  counter_status read_status = 0;  // a failing raw reading
  counter_status calc_status = 0;  // a failing calculation (negative denominator, ...)
};

class fake_counter_source final : public counter_source {
 public:
  fake_counter_source();

  std::map<std::string, fake_counter> paths;
  std::map<uint32_t, std::string> names;
  counter_status open_status = 0;
  counter_status collect_status = 0;
  int processors = 2;
  int collections = 0;
  int open_queries = 0;
  int live_counters = 0;

  // Declares the processor counters and the queue length of `processors` processors.
  void declare_processors(double total, double per_cpu, double queue);

  counter_status open_query(counter_query_handle& query) override;
  void close_query(counter_query_handle query) override;
  counter_status add_counter(counter_query_handle query, const std::string& path, counter_handle& counter) override;
  counter_status validate_path(const std::string& path) override;
  counter_status remove_counter(counter_handle counter) override;
  counter_status collect(counter_query_handle query) override;
  counter_status read_raw(counter_handle counter, raw_counter_value& raw) override;
  counter_status calculate(counter_handle counter, const raw_counter_value& newest, const raw_counter_value* older,
                           double& value, counter_status& value_status) override;
  counter_status counter_path_size(const std::string& path, size_t& size) override;
  counter_status parse_counter_path(const std::string& path, counter_path_elements& elements) override;
  counter_status make_counter_path(const counter_path_elements& elements, std::string& path) override;
  counter_status lookup_name_by_index(uint32_t index, std::string& name) override;
  std::string error_text(counter_status status) override;
  int processor_count() override { return processors; }

  int english_adds = 0;
  counter_status add_english_counter(counter_query_handle query, const std::string& path,
                                     counter_handle& counter) override {
    ++english_adds;
    return add_counter(query, path, counter);
  }

  // Modes beyond the total (none unless a test sets them) and the kernel's load averages.
  std::vector<processor_mode> modes;
  load_average_status load_status = load_average_status::not_kept;
  double load_averages[3] = {0, 0, 0};
  std::vector<processor_mode> processor_modes() override { return modes; }
  int load_reads = 0;
  load_average_status read_load_averages(double (&averages)[3]) override {
    ++load_reads;
    for (int i = 0; i < 3; ++i) averages[i] = load_averages[i];
    return load_status;
  }

 private:
  std::map<counter_handle, std::string> counters_;
  uintptr_t next_handle_ = 1;
};

class fake_clock final : public collector_clock {
 public:
  int64_t seconds = 1700000000;
  int pauses = 0;
  int64_t now() override { return seconds; }
  void pause_one_second() override {
    ++pauses;
    ++seconds;
  }
};

// Installs a fresh fake source and clock and opens the collector; undoes it all at the end.
class collector_fixture_base {
 public:
  fake_counter_source source;
  fake_clock clock;

  void open_collector();
  void close_collector();
};

constexpr const char* kTotalPath = "\\Processor(_Total)\\% Processor Time";
constexpr const char* kQueuePath = "\\System\\Processor Queue Length";
std::string processor_path(int cpu);
