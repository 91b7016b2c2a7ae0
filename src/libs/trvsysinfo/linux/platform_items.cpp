// The tables of what only Windows has: event logs, services, performance counters
// by path and WMI. Linux has none of them.
#include "item_tables.h"

std::span<const metric_row> platform_common_metrics() { return {}; }

std::span<const metric_row> service_metrics() { return {}; }

std::span<const metric_row> perf_counter_metrics() { return {}; }

std::span<const metric_row> wmi_metrics() { return {}; }
