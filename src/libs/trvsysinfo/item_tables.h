// The built-in item tables. Each table lives beside its handlers; registry.cpp
// registers them in one explicit order, which is the order of the key list (agent,
// common, the item families, simple, then system.hostname). A family whose keys are
// not all together in that order gives one table per run of keys. Rows and test
// parameters that differ between platforms come from the family's linux/ and win32/
// files.
#pragma once

#include <span>

#include "trv/sysinfo.h"

std::span<const metric_row> agent_metrics();
// The common table: portable rows first, then the rows only this platform has.
std::span<const metric_row> common_metrics();
std::span<const metric_row> platform_common_metrics();
std::span<const metric_row> simple_metrics();

// fs/: file system size and discovery; the test parameters name a file system every
// host of the platform has.
std::span<const metric_row> fs_metrics();
extern const char kFsSizeTestParam[];
// netif/: the listening port and the interface items; the test parameters name the
// platform's loopback interface.
std::span<const metric_row> net_if_metrics();
extern const char kNetIfTestParam[];
// system/: physical memory, then the rest of the host figures, and system.hostname.
std::span<const metric_row> memory_metrics();
std::span<const metric_row> system_metrics();
const metric_row& hostname_metric();
// proc/: the process count, and apart from it the process figures; the test
// parameter names a process that runs on every host of the platform.
std::span<const metric_row> proc_num_metrics();
std::span<const metric_row> proc_info_metrics();
extern const char kProcTestName[];
// counters/: the processor items, and the performance counter items (Windows).
std::span<const metric_row> cpu_metrics();
std::span<const metric_row> perf_counter_metrics();
// services/: the service items (Windows).
std::span<const metric_row> service_metrics();
// WMI queries (Windows).
std::span<const metric_row> wmi_metrics();

// The test parameters of the vfs.file.* rows: a file that every host of the platform
// has, that file with the time mode, and that file with a word found in it (platform
// code, so that the print mode tries a file that is there).
extern const char kSampleFileParam[];
extern const char kSampleFileTimeParam[];
extern const char kSampleFileRegexpParam[];

// The handler of the keys that only active checks serve (log, logrt, eventlog, ...).
int only_active(const item_request& request, item_result& result);

// The handler of every user parameter: runs its one parameter as a command.
int user_parameter_handler(const item_request& request, item_result& result);

// Runs a remote command: system.run[command,<mode>].
int system_run(const item_request& request, item_result& result);
// Runs a command within Timeout and makes its output, right-trimmed, the text value.
int execute_to_text(const char* command, item_result& result);
