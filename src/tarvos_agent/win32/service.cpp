// The agent's own Windows service: installing, removing, starting and stopping it
// through the service control manager, its event source, and the service main with
// its status reports and stop handler.
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "agent_platform.h"
#include "agent_run.h"
#include "service.h"
#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/log.h"
#include "trv/threads.h"
#include "trv/win32/wide_text.h"

namespace {

constexpr const wchar_t* kEventSourceKeyBase = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\";
constexpr const wchar_t* kServiceDescription = L"Provides system monitoring";
// Error, warning and information events.
constexpr DWORD kEventTypesSupported = 7;

struct service_handle_closer {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using service_handle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, service_handle_closer>;

std::wstring wide_service_name() { return utf8_to_wide(service_name().c_str()); }

std::string last_error_text() { return system_error_text(GetLastError()); }

service_handle connect_to_service_manager() {
  service_handle manager(OpenSCManagerW(nullptr, nullptr, GENERIC_WRITE));
  if (!manager) trv_print_error("ERROR: cannot connect to Service Manager: %s", last_error_text().c_str());
  return manager;
}

service_handle open_service(SC_HANDLE manager, DWORD access) {
  service_handle service(OpenServiceW(manager, wide_service_name().c_str(), access));
  if (!service) {
    trv_print_error("ERROR: cannot open service [%s]: %s", service_name().c_str(), last_error_text().c_str());
  }
  return service;
}

// The full path of the running program. The service manager must find this very
// file again whatever the directory or search path the installing command ran with.
std::string program_file_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return "";
    if (length < path.size()) {
      path.resize(length);
      return wide_to_utf8(path.c_str());
    }
    path.resize(path.size() * 2);
  }
}

// The full path of a file name given on the command line.
std::string full_path(const std::string& name) {
  const std::wstring wide_name = utf8_to_wide(name.c_str());
  const DWORD size = GetFullPathNameW(wide_name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return name;
  std::wstring path(size, L'\0');
  const DWORD length = GetFullPathNameW(wide_name.c_str(), size, path.data(), nullptr);
  if (length == 0 || length >= size) return name;
  path.resize(length);
  return wide_to_utf8(path.c_str());
}

std::wstring event_source_key() { return kEventSourceKeyBase + utf8_to_wide(event_source_name().c_str()); }

int install_event_source(const std::string& program_path) {
  HKEY key = nullptr;
  LSTATUS result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, event_source_key().c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) {
    trv_print_error("unable to create registry key: %s", system_error_text(static_cast<DWORD>(result)).c_str());
    return FAIL;
  }
  const std::wstring message_file = utf8_to_wide(program_path.c_str());
  RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kEventTypesSupported),
                 sizeof(kEventTypesSupported));
  RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(message_file.c_str()),
                 static_cast<DWORD>((message_file.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  trv_print_error("event source [%s] installed successfully", event_source_name().c_str());
  return SUCCEED;
}

void uninstall_event_source() {
  const LSTATUS result = RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_source_key().c_str());
  if (result == ERROR_SUCCESS) {
    trv_print_error("event source [%s] uninstalled successfully", event_source_name().c_str());
  } else {
    trv_print_error("unable to uninstall event source [%s]: %s", event_source_name().c_str(),
                    system_error_text(static_cast<DWORD>(result)).c_str());
  }
}

void set_service_description(SC_HANDLE manager) {
  service_handle service(OpenServiceW(manager, wide_service_name().c_str(), SERVICE_CHANGE_CONFIG));
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kServiceDescription)};
  if (!service || !ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description)) {
    trv_print_error("service description update failed: %s", last_error_text().c_str());
  }
}

// The wait hint of each stop-pending report: the stop reports progress about once a second.
constexpr DWORD kStopWaitHintMs = 4000;

// The status this process reports to the service manager. Reports come from the
// dispatcher's thread, the stop's thread and the thread that ends the process: the
// lock keeps the check point increasing and nothing reported after "stopped".
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
std::mutex g_status_mutex;
DWORD g_state = SERVICE_START_PENDING;
DWORD g_check_point = 0;

// Under the lock.
void report_status_locked(DWORD state, DWORD wait_hint, int exit_status = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // A stopped service takes no more controls.
  status.dwControlsAccepted = state == SERVICE_STOPPED ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  if (exit_status != 0) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
  }
  status.dwCheckPoint = state == SERVICE_STOP_PENDING ? g_check_point : 0;
  status.dwWaitHint = wait_hint;
  g_state = state;
  SetServiceStatus(g_status_handle, &status);
}

// The start's reports; a stop that came first is not undone.
void report_status(DWORD state, DWORD wait_hint) {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  if (g_state != SERVICE_STOP_PENDING && g_state != SERVICE_STOPPED) report_status_locked(state, wait_hint);
}

// Stop-pending with the next check point: the service manager sees the stop advance.
void report_stop_progress() {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  if (g_state == SERVICE_STOPPED) return;
  ++g_check_point;
  report_status_locked(SERVICE_STOP_PENDING, kStopWaitHintMs);
  write_log(LEVEL_DEBUG, "service stop pending, check point %lu", static_cast<unsigned long>(g_check_point));
}

// The last report, made by the thread that ends the process once everything is freed:
// the service manager must hear "stopped" before the process is gone, or it takes the
// end for a failure of the service and applies its recovery actions.
void report_stopped(int exit_status) {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  if (g_state != SERVICE_STOPPED) report_status_locked(SERVICE_STOPPED, 0, exit_status);
}

unsigned run_stop(thread_args*) {
  trv_on_exit();  // ends the process
}

// Runs on the dispatcher's thread, which must answer every control promptly: the stop
// itself (waiting for the workers, freeing, the stop line, the end of the process)
// runs on a thread of its own, which reports its progress and finally "stopped".
void WINAPI service_control_handler(DWORD control) {
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) {
    // Interrogation and the rest: the current state again.
    std::lock_guard<std::mutex> lock(g_status_mutex);
    const DWORD wait_hint = g_state == SERVICE_STOP_PENDING ? kStopWaitHintMs : 0;
    if (g_state != SERVICE_STOPPED) report_status_locked(g_state, wait_hint);
    return;
  }
  static std::atomic<bool> stop_begun{false};
  if (stop_begun.exchange(true)) {
    report_stop_progress();
    return;
  }
  report_stop_progress();
  agent_running = 0;
  // Without a thread of its own the stop runs here; the process still ends only once.
  if (trv_start_thread(run_stop, nullptr) == nullptr) trv_on_exit();
}

void WINAPI service_main(DWORD, wchar_t**) {
  // A failed registration leaves the handle empty; the status reports then fail silently.
  g_status_handle = RegisterServiceCtrlHandlerW(wide_service_name().c_str(), service_control_handler);
  set_stop_progress_report(report_stop_progress);
  set_process_end_report(report_stopped);
  report_status(SERVICE_START_PENDING, 2000);
  report_status(SERVICE_RUNNING, 0);
  agent_run(run_request{});
}

}  // namespace

int install_service(bool multiple) {
  service_handle manager = connect_to_service_manager();
  if (!manager) return FAIL;

  const std::string program_path = program_file_path();
  const std::wstring command_line = utf8_to_wide(
      service_command_line(program_path, config_file.empty() ? "" : full_path(config_file), multiple).c_str());
  const std::wstring name = wide_service_name();

  service_handle service(CreateServiceW(manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                        command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_EXISTS) {
      trv_print_error("ERROR: service [%s] already exists", service_name().c_str());
    } else {
      trv_print_error("ERROR: cannot create service [%s]: %s", service_name().c_str(),
                      system_error_text(error).c_str());
    }
    return FAIL;
  }
  trv_print_error("service [%s] installed successfully", service_name().c_str());
  service.reset();
  set_service_description(manager.get());
  manager.reset();

  return install_event_source(program_path);
}

int uninstall_service() {
  service_handle manager = connect_to_service_manager();
  if (!manager) return FAIL;
  service_handle service = open_service(manager.get(), DELETE);
  if (!service) return FAIL;

  if (!DeleteService(service.get())) {
    trv_print_error("ERROR: cannot remove service [%s]: %s", service_name().c_str(), last_error_text().c_str());
    return FAIL;
  }
  trv_print_error("service [%s] uninstalled successfully", service_name().c_str());
  service.reset();
  manager.reset();

  // A source that cannot be removed does not undo the removal of the service.
  uninstall_event_source();
  return SUCCEED;
}

int start_service() {
  service_handle manager = connect_to_service_manager();
  if (!manager) return FAIL;
  service_handle service = open_service(manager.get(), SERVICE_START);
  if (!service) return FAIL;

  if (!StartServiceW(service.get(), 0, nullptr)) {
    trv_print_error("ERROR: cannot start service [%s]: %s", service_name().c_str(), last_error_text().c_str());
    return FAIL;
  }
  trv_print_error("service [%s] started successfully", service_name().c_str());
  return SUCCEED;
}

// Success means the service accepted the request; its stop goes on without us.
int stop_service() {
  service_handle manager = connect_to_service_manager();
  if (!manager) return FAIL;
  service_handle service = open_service(manager.get(), SERVICE_STOP);
  if (!service) return FAIL;

  SERVICE_STATUS status{};
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    trv_print_error("ERROR: cannot stop service [%s]: %s", service_name().c_str(), last_error_text().c_str());
    return FAIL;
  }
  trv_print_error("service [%s] stopped successfully", service_name().c_str());
  return SUCCEED;
}

void run_as_service_or_foreground(const run_request& request) {
  if (request.flags & RUN_FLAG_FOREGROUND) agent_run(request);

  std::wstring name = wide_service_name();
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      trv_print_error("use foreground option to run Tarvos agent as console application");
    } else {
      trv_print_error("StartServiceCtrlDispatcher() failed: %s", system_error_text(error).c_str());
    }
  }
}
