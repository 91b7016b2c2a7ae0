// The eventlog and eventlog_ext items of an active-check thread over a given event
// log system: the key's parameters, the record budgets of one check, and the loop
// that reads, matches and buffers new records. The Windows build runs them over the
// system's event logs (run_eventlog_check, process_eventlog_ext_check).
#pragma once

#include <cstdint>
#include <string>

#include "active_context.h"
#include "eventlog_source.h"

int check_eventlog_item(active_check_context& context, active_item& item, eventlog_system& system,
                        uint64_t* lastlogsize_sent, std::string& error);
int check_eventlog_ext_item(active_check_context& context, active_item& item, eventlog_system& system,
                            uint64_t* lastlogsize_sent, std::string& error);
