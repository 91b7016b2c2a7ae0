// The agent's table of configuration parameters.
#pragma once

#include <string>
#include <vector>

#include "trv/conf.h"
#include "trv/settings.h"

// The multi-line parameters, kept until they are turned into item keys and counters.
struct config_lines {
  std::vector<std::string> aliases;          // Alias
  std::vector<std::string> user_parameters;  // UserParameter
  std::vector<std::string> perf_counters;    // PerfCounter
  std::vector<std::string> metrics_items;    // MetricsItem
};

config_lines& agent_config_lines();

// Every parameter the agent accepts, pointing into the settings and the line lists.
std::vector<cfg_parameter> agent_parameter_table(agent_settings& settings, config_lines& lines);
