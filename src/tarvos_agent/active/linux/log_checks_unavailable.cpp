// This target has no event logs: eventlog and eventlog_ext items become not
// supported with a message that says so, and the rest of the list runs.
#include "active/log_checks.h"

int run_eventlog_check(active_check_context&, active_item&, uint64_t*, std::string& error) {
  error = "Event log monitoring is not available in this build.";
  return FAIL;
}

int process_eventlog_ext_check(active_check_context&, active_item&, uint64_t*, std::string& error) {
  error = "Event log monitoring is not available in this build.";
  return FAIL;
}
