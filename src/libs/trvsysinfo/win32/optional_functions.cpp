/*
 * Looks up by name the Windows functions that a system may lack, so that the program still starts
 * where they are absent. One routine fills a shared table of pointers, which the memory and cache
 * readings consult; it has to run before they can use the newer calls. A pointer stays null when
 * its module or symbol is not found, so users test it before calling. The network interface lookup
 * stands apart and is made on first use.
 */
#include "trv/win32/optional_functions.h"

#include "trv/error_text.h"
#include "trv/log.h"

// Static storage starts out zeroed, so before the lookup has run the pointers read as null and
// read_memory_status takes its older call.
optional_functions_t optional_functions;

namespace {

// The pointer type is deduced from the field passed in. Nothing checks it against the symbol's
// name, so the field's declaration must match the real signature. A failed lookup stores null.
template <class Function>
void resolve(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (function == nullptr) write_log(LEVEL_DEBUG, "unable to resolve symbol '%s'", name);
}

}  // namespace

void resolve_optional_functions() {
  // Finds only a module that is already loaded; it neither loads one nor takes a reference.
  if (HMODULE user32 = GetModuleHandleW(L"USER32.DLL")) {
    resolve(user32, "GetGuiResources", optional_functions.get_gui_resources);
  } else {
    write_log(LEVEL_DEBUG, "unable to get handle to USER32.DLL");
  }

  HMODULE kernel32 = GetModuleHandleW(L"KERNEL32.DLL");
  if (kernel32 != nullptr) {
    resolve(kernel32, "GetProcessIoCounters", optional_functions.get_process_io_counters);
    resolve(kernel32, "GlobalMemoryStatusEx", optional_functions.global_memory_status_ex);
    resolve(kernel32, "GetFileInformationByHandleEx", optional_functions.get_file_information_by_handle_ex);
  } else {
    write_log(LEVEL_DEBUG, "unable to get handle to KERNEL32.DLL");
  }

  if (HMODULE psapi = GetModuleHandleW(L"PSAPI.DLL")) {
    resolve(psapi, "GetPerformanceInfo", optional_functions.get_performance_info);
  } else {
    write_log(LEVEL_DEBUG, "unable to get handle to PSAPI.DLL");
  }
  // A program that never loads PSAPI.DLL would otherwise never have the system
  // cache figure: since Windows 7 the kernel exports the same call under its own name.
  if (optional_functions.get_performance_info == nullptr && kernel32 != nullptr) {
    resolve(kernel32, "K32GetPerformanceInfo", optional_functions.get_performance_info);
  }
}

// The first outcome is kept for the life of the process, null included, so iphlpapi.dll has to be
// loaded before the first call.
get_if_entry2_function resolve_get_if_entry2() {
  // A function-local static: two first callers make the same, single lookup.
  static const get_if_entry2_function function = []() -> get_if_entry2_function {
    HMODULE module = GetModuleHandleW(L"iphlpapi.dll");
    if (module == nullptr) {
      write_log(LEVEL_DEBUG, "GetModuleHandle failed with error: %s", last_system_error_text().c_str());
      return nullptr;
    }
    FARPROC address = GetProcAddress(module, "GetIfEntry2");
    if (address == nullptr) {
      write_log(LEVEL_DEBUG, "GetProcAddress failed with error: %s", last_system_error_text().c_str());
      return nullptr;
    }
    return reinterpret_cast<get_if_entry2_function>(reinterpret_cast<void*>(address));
  }();
  return function;
}
