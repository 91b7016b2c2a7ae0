#include <windows.h>

#include "trv/platform.h"

long trv_thread_id() { return static_cast<long>(GetCurrentThreadId()); }

unsigned long trv_process_id() { return GetCurrentProcessId(); }

// Windows has no SIGPIPE: a write to a closed socket already fails with an error.
void trv_ignore_broken_pipe() {}
