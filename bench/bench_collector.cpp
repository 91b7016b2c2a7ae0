// The collector's once-a-second pass over the system's own counters (the processor
// set alone, and with 100 PerfCounter lines), and reading averages from the history.
// A pass's CPU time times 60 is the collector's cost per minute.
#include <benchmark/benchmark.h>

#include <string>

#include "trv/log.h"
#include "trv/perf_collector.h"

namespace {

void quiet_log() {
  static const bool opened = [] {
    open_log(LOGTO_FILE, LEVEL_NONE, "/dev/null", 0);
    return true;
  }();
  (void)opened;
}

void start_collector(int named_counters) {
  quiet_log();
  init_collector_data();
  init_perf_collector(true);
  init_cpu_collector();
  for (int i = 0; i < named_counters; ++i) {
    std::string error;
    add_perf_counter(("counter" + std::to_string(i)).c_str(), "\\Processor(_Total)\\% Processor Time", 60 + i,
                     error);
  }
}

void stop_collector() {
  free_cpu_collector();
  release_collector_data();
  close_perf_collector();
}

void BM_collect_pass(benchmark::State& state) {
  start_collector(static_cast<int>(state.range(0)));
  for (auto _ : state) collect_perfstat();
  stop_collector();
}
BENCHMARK(BM_collect_pass)->Arg(0)->Arg(100);

void BM_cpu_average(benchmark::State& state) {
  start_collector(0);
  for (int i = 0; i < 3; ++i) collect_perfstat();
  const int period = static_cast<int>(state.range(0));
  for (auto _ : state) {
    double value = 0;
    std::string error;
    benchmark::DoNotOptimize(cpu_counter_value(-1, 0, period, value, error));
    benchmark::DoNotOptimize(value);
  }
  stop_collector();
}
BENCHMARK(BM_cpu_average)->Arg(60)->Arg(900);

}  // namespace
