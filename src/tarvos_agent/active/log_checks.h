// What the item runner asks of the log file and event log readers. A reader buffers
// the lines it accepts (as persistent values) and reports, through lastlogsize_sent
// and mtime_sent, the position after the last line it actually buffered.
#pragma once

#include <cstdint>
#include <string>

#include "active_context.h"

int run_log_check(active_check_context& context, active_item& item, uint64_t* lastlogsize_sent, int* mtime_sent,
                  std::string& error);
int run_eventlog_check(active_check_context& context, active_item& item, uint64_t* lastlogsize_sent,
                       std::string& error);
int process_eventlog_ext_check(active_check_context& context, active_item& item, uint64_t* lastlogsize_sent,
                               std::string& error);
