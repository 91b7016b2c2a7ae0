#include "agent_platform.h"

#include <windows.h>

#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/log.h"
#include "trv/win32/optional_functions.h"
#include "trv/win32/wide_text.h"

const char* default_config_file() { return "C:\\tarvos_agentd.conf"; }

const char* version_program_description() { return "tarvos_agentd Win64 (service)"; }

void set_process_error_mode() { SetErrorMode(SEM_FAILCRITICALERRORS); }

// resolve_optional_functions lives with the items that use the functions
// (trv/win32/optional_functions.h).

namespace {

SERVICE_STATUS_HANDLE g_service_status = nullptr;

DWORD WINAPI service_control_handler(DWORD, DWORD, void*, void*) { return NO_ERROR; }

// Running under the service control manager joins with the service module; until
// then the service reports that it stopped.
void WINAPI service_main(DWORD, wchar_t**) {
  g_service_status = RegisterServiceCtrlHandlerExW(L"Tarvos Agent", service_control_handler, nullptr);
  if (g_service_status == nullptr) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwWin32ExitCode = ERROR_CALL_NOT_IMPLEMENTED;
  SetServiceStatus(g_service_status, &status);
}

}  // namespace

void run_as_service(const run_request&) {
  wchar_t service_name[] = L"Tarvos Agent";
  SERVICE_TABLE_ENTRYW table[] = {{service_name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      trv_print_error("use foreground option to run Tarvos agent as console application");
    } else {
      trv_print_error("StartServiceCtrlDispatcher() failed: %s", system_error_text(error).c_str());
    }
  }
}

int perform_service_action(const run_request&) {
  // Installing, removing, starting and stopping the service join with the service module.
  trv_print_error("Tarvos agent service actions are not available in this build yet");
  return FAIL;
}

void set_thread_activity(const char*, ...) {}

std::string ansi_text_to_utf8(const std::string& text) { return wide_to_utf8(trv_acp_to_wide(text.c_str()).c_str()); }
