// Simple network service checks.
#include "item_tables.h"
#include "trv/net_probe_items.h"

namespace {

// Registers the simple network checks as a static table, in which the TCP and UDP names share
// net_service and their perf forms share net_service_perf.
constexpr metric_row kSimpleMetrics[] = {
    {"net.tcp.service", METRIC_HAS_PARAMS, net_service, "ssh,127.0.0.1,22"},
    {"net.tcp.service.perf", METRIC_HAS_PARAMS, net_service_perf, "ssh,127.0.0.1,22"},
    {"net.udp.service", METRIC_HAS_PARAMS, net_service, "ntp,127.0.0.1,123"},
    {"net.udp.service.perf", METRIC_HAS_PARAMS, net_service_perf, "ntp,127.0.0.1,123"},
};

}  // namespace

std::span<const metric_row> simple_metrics() { return kSimpleMetrics; }
