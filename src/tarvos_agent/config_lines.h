// Alias, UserParameter and PerfCounter lines turned into item keys and counters.
// Each function ends the process with status 1 at the first bad line.
#pragma once

#include <string>
#include <vector>

void apply_alias_lines(const std::vector<std::string>& lines);
void apply_user_parameter_lines(const std::vector<std::string>& lines);
void apply_perf_counter_lines(const std::vector<std::string>& lines);
