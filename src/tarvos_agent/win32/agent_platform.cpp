#include "agent_platform.h"

#include <windows.h>

#include "trv/common.h"
#include "trv/log.h"
#include "trv/win32/optional_functions.h"
#include "trv/win32/wide_text.h"

const char* default_config_file() { return "C:\\tarvos_agentd.conf"; }

const char* version_program_description() { return "tarvos_agentd Win64 (service)"; }

void set_process_error_mode() { SetErrorMode(SEM_FAILCRITICALERRORS); }

namespace {

template <class Function>
void resolve(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (function == nullptr) write_log(LEVEL_DEBUG, "unable to resolve symbol '%s'", name);
}

}  // namespace

void resolve_optional_functions() {
  if (HMODULE user32 = GetModuleHandleW(L"USER32.DLL")) {
    resolve(user32, "GetGuiResources", optional_functions.get_gui_resources);
  } else {
    write_log(LEVEL_DEBUG, "unable to get handle to USER32.DLL");
  }

  if (HMODULE kernel32 = GetModuleHandleW(L"KERNEL32.DLL")) {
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
}

void set_thread_activity(const char*, ...) {}

std::string ansi_text_to_utf8(const std::string& text) { return wide_to_utf8(trv_acp_to_wide(text.c_str()).c_str()); }
