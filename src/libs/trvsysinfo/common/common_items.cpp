// Items every platform serves the same way.
#include "item_tables.h"

namespace {

constexpr metric_row kCommonMetrics[] = {
    {"system.run", METRIC_HAS_PARAMS, system_run, "echo test"},
    {"log", METRIC_HAS_PARAMS, only_active, "logfile"},
    {"logrt", METRIC_HAS_PARAMS, only_active, "logfile"},
};

}  // namespace

std::span<const metric_row> common_metrics() { return kCommonMetrics; }
