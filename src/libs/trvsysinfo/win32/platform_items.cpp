// The rows only Windows has outside the item families: the event log rows of the
// common table and WMI.
#include "item_tables.h"
#include "wmi.h"

namespace {

constexpr metric_row kPlatformCommonMetrics[] = {
    {"eventlog", METRIC_HAS_PARAMS, only_active, "system"},
    {"eventlog_ext", METRIC_HAS_PARAMS, only_active, "system"},
};

constexpr metric_row kWmiMetrics[] = {
    {"wmi.get", METRIC_HAS_PARAMS, wmi_get, "root\\cimv2,select Caption from Win32_OperatingSystem"},
};

}  // namespace

std::span<const metric_row> platform_common_metrics() { return kPlatformCommonMetrics; }

std::span<const metric_row> wmi_metrics() { return kWmiMetrics; }
