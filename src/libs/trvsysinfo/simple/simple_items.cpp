// Simple network service checks.
#include "item_tables.h"

std::span<const metric_row> simple_metrics() { return {}; }
