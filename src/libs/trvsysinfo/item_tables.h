// The built-in item tables, registered in this order: agent, common, platform,
// simple, then system.hostname. Each table lives beside its handlers.
#pragma once

#include <span>

#include "trv/sysinfo.h"

std::span<const metric_row> agent_metrics();
// The common table: portable rows first, then the rows only this platform has.
std::span<const metric_row> common_metrics();
std::span<const metric_row> platform_common_metrics();
std::span<const metric_row> platform_metrics();
std::span<const metric_row> simple_metrics();
const metric_row& hostname_metric();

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
