#include "trv/win32/optional_functions.h"

#include "trv/error_text.h"
#include "trv/log.h"

optional_functions_t optional_functions;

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
