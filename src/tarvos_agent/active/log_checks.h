// What the item runner asks of the log file and event log readers. A reader buffers
// the lines it accepts (as persistent values) and reports, through lastlogsize_sent
// and mtime_sent, the position after the last line it actually buffered.
#pragma once

#include <cstdint>
#include <string>

#include "active_context.h"
#include "trv/item_key.h"

// maxlines of log and event log items is 1 to this; a check may examine
// TRV_ANALYSE_FACTOR times as many lines or records as it may send.
constexpr int TRV_MAXLINES_LIMIT = 1000;
constexpr int TRV_ANALYSE_FACTOR = 4;

// The checks that log and event log items begin with, in order: the key's format,
// at least one and at most `max_params` parameters, a non-empty first parameter
// (the file or log name). SUCCEED, or FAIL with the message in `error`.
int check_key_and_first_parameter(const active_item& item, item_request& request, int max_params,
                                  std::string& error);

// The leading decimal integer of a text (0 when there is none), held within int:
// how the maxlines parameters of log and event log items are read.
int log_leading_integer(const char* text);
// A line count of a check's budget, held within int.
int log_budget(int64_t lines);

int run_log_check(active_check_context& context, active_item& item, uint64_t* lastlogsize_sent, int* mtime_sent,
                  std::string& error);
int run_eventlog_check(active_check_context& context, active_item& item, uint64_t* lastlogsize_sent,
                       std::string& error);
int process_eventlog_ext_check(active_check_context& context, active_item& item, uint64_t* lastlogsize_sent,
                               std::string& error);
