// PerfCounter lines: "key,counter path,period", checked and added to the performance
// counter collector under the key's name.
#pragma once

#include <string>

constexpr int MIN_PERF_COUNTER_PERIOD = 1;
constexpr int MAX_PERF_COUNTER_PERIOD = 900;

// Converts the counter path from the system's ANSI code page to UTF-8, then checks and
// normalises it. SUCCEED or FAIL ("Invalid counter path.").
int prepare_user_counter_path(std::string& path);

// Adds the counter to the collector under `key`, sampled over `period` seconds. On
// FAIL `error` holds the collector's reason, or stays empty when it gave none.
int add_user_perf_counter(const std::string& key, const std::string& path, int period, std::string& error);
