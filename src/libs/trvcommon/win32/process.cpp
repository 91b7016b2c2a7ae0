#include <windows.h>

#include "trv/platform.h"

long trv_thread_id() { return static_cast<long>(GetCurrentThreadId()); }

unsigned long trv_process_id() { return GetCurrentProcessId(); }
