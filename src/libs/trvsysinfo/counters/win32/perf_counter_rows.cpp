// The counter items only Windows has: performance counters by path and by the name
// a PerfCounter line gave them.
#include "counters/counter_items.h"
#include "item_tables.h"

namespace {

constexpr metric_row kPerfCounterMetrics[] = {
    {"perf_counter", METRIC_HAS_PARAMS, perf_counter_item, "\\System\\Processes"},
    {"__UserPerfCounter", METRIC_HAS_PARAMS, user_perf_counter_item, ""},
};

}  // namespace

std::span<const metric_row> perf_counter_metrics() { return kPerfCounterMetrics; }
