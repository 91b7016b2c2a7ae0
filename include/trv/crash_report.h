// The crash report: when a worker thread faults (invalid address, stack overflow,
// illegal instruction, division by zero), the exception line, the registers and a
// backtrace go to the log at critical level, and the process then ends as the
// system ends a faulting program. Only threads started by trv_start_thread carry
// the guard; the main thread does not.
#pragma once

// Called by the thread wrapper in the new thread before its entry runs, and after
// the entry returned. Idempotent per thread.
void trv_crash_guard_begin();
void trv_crash_guard_end();
