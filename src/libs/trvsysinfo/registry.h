// Lookup in the registry for evaluation and printing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "trv/sysinfo.h"

struct metric {
  std::string key;
  unsigned flags = 0;
  metric_handler handler = nullptr;
  std::optional<std::string> test_param;
};

// The rows in registration order.
const std::vector<metric>& registered_metrics();

// The first row with exactly this key name, or nullptr.
const metric* find_metric(const std::string& key);
