// Loading the agent's configuration into the process-wide settings.
#pragma once

#include "options.h"

constexpr bool CONFIG_FILE_REQUIRED = true;
constexpr bool CONFIG_FILE_OPTIONAL = false;

// Reads the configuration file and applies the defaults; with `validate` the
// combination is checked for running. Ends the process with status 1 on error.
// In print and test mode the PerfCounter lines are loaded here as well.
void load_config(const run_request& request, bool file_required, bool validate);

// Turns UserParameter and Alias lines into item keys (process ends on error).
void load_user_parameters();
void load_aliases();

// Hands the PerfCounter lines to the performance counter collector (process ends on
// error). The running agent calls it once the collector exists.
void load_perf_counters();

// Forgets the multi-line parameters once they are loaded.
void free_config_lines();
