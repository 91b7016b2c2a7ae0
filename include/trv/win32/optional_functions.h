// System functions that not every Windows version has, looked up once at start-up.
// A member left empty means the function is unavailable and its items fail.
#pragma once

#include <windows.h>

struct optional_functions_t {
  DWORD(WINAPI* get_gui_resources)(HANDLE, DWORD) = nullptr;
  BOOL(WINAPI* get_process_io_counters)(HANDLE, PIO_COUNTERS) = nullptr;
  BOOL(WINAPI* global_memory_status_ex)(LPMEMORYSTATUSEX) = nullptr;
  BOOL(WINAPI* get_file_information_by_handle_ex)(HANDLE, int, LPVOID, DWORD) = nullptr;
  BOOL(WINAPI* get_performance_info)(void*, DWORD) = nullptr;
};

extern optional_functions_t optional_functions;

// Fills optional_functions from the system modules; called once at start-up.
// Missing modules and functions are logged at debug level.
void resolve_optional_functions();

// GetIfEntry2 of the IP helper, looked up once per process by its first caller;
// nullptr when the system has only the older GetIfEntry.
struct _MIB_IF_ROW2;
using get_if_entry2_function = DWORD(WINAPI*)(struct _MIB_IF_ROW2*);
get_if_entry2_function resolve_get_if_entry2();
