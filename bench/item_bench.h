// Evaluation of one key through the agent's registry, for the item benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include "trv/sysinfo.h"

inline void build_registry_once() {
  static const bool built = [] {
    build_metric_registry();
    return true;
  }();
  (void)built;
}

// Evaluates the key once per iteration; a failing key ends the benchmark with its message.
inline void evaluate_key(benchmark::State& state, const char* key) {
  build_registry_once();
  for (auto _ : state) {
    item_result result;
    if (evaluate_item(key, 0, result) != 0) {
      state.SkipWithError(result_message(result) ? result_message(result)->c_str() : key);
      break;
    }
    benchmark::DoNotOptimize(result.kinds);
  }
}
