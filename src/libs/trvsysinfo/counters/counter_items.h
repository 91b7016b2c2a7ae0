// The items answered from the collector: processor statistics on every platform, and
// performance counters by path or by configured name where the system has them.
#pragma once

#include "trv/sysinfo.h"

int system_cpu_util(const item_request& request, item_result& result);
int system_cpu_load(const item_request& request, item_result& result);
int system_cpu_num(const item_request& request, item_result& result);
int system_cpu_discovery(const item_request& request, item_result& result);

int perf_counter_item(const item_request& request, item_result& result);
int user_perf_counter_item(const item_request& request, item_result& result);
