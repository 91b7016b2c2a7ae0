/*
 * Counts the logical processors of all processor groups where the system can report them, and
 * otherwise takes the count of GetSystemInfo, which covers just the current group.
 */
#include "trv/win32/processor_count.h"

int choose_processor_count(active_processor_count_function active_count, DWORD system_info_count) {
  if (active_count != nullptr) {
    // The call returns 0 on failure, so a zero is treated like a missing function and gives way to
    // the other count.
    if (const DWORD count = active_count(ALL_PROCESSOR_GROUPS); count != 0) return static_cast<int>(count);
  }
  return static_cast<int>(system_info_count);
}

int logical_processor_count() {
  // Looked up rather than linked: older systems lack the function.
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto active_count =
      kernel32 == nullptr ? nullptr
                          : reinterpret_cast<active_processor_count_function>(
                                reinterpret_cast<void*>(GetProcAddress(kernel32, "GetActiveProcessorCount")));
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return choose_processor_count(active_count, info.dwNumberOfProcessors);
}
