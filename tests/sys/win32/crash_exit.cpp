/*
 * The cast matters: these exception codes exceed INT_MAX and arrive as negative ints.
 */
#include <windows.h>

#include "../crash_exit.h"

bool ended_by_memory_fault(int status) {
  const auto code = static_cast<DWORD>(status);
  return code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW;
}
