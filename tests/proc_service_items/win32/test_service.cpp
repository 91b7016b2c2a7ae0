// A small program for the service item tests: it installs, starts, stops and removes
// a service that runs this same program, is that service when the service manager
// starts it, and can simply sleep so that tests have processes to count.
//
//   trv_test_service create <name> <display name> <description> auto|demand
//   trv_test_service start|stop|delete <name>
//   trv_test_service serve <name>          (run by the service manager)
//   trv_test_service sleep <seconds>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// The service manager calls service_main and control_handler on its own terms, and the handler is
// registered with a null context, so these three globals carry the state between them. In serve
// mode wmain fills the name and the event before the dispatcher starts, and service_main stores
// this handle before its first report.
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
// Created as a manual-reset event, so a stop that arrives before service_main begins to wait still
// ends that wait.
HANDLE g_stop_event = nullptr;
// Zero-filled, and wmain copies at most 255 characters into it, so the last element stays the
// terminator.
wchar_t g_service_name[256] = L"";

// Gives 1 so that a caller can return the result directly as the exit code; wrong usage exits with
// 2 instead.
int fail(const char* what) {
  fprintf(stderr, "%s failed: error %lu\n", what, GetLastError());
  return 1;
}

// The zeroed structure leaves exit code, checkpoint and wait hint at 0. Stop is accepted in the
// running state alone, so the service manager itself refuses a stop sent while the service is
// already stopping.
void report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(g_status_handle, &status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    // Reported before the event is set: once it is set, service_main may report the stopped state
    // from its own thread, and a late pending report would overwrite it.
    report(SERVICE_STOP_PENDING);
    SetEvent(g_stop_event);
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD, wchar_t**) {
  g_status_handle = RegisterServiceCtrlHandlerExW(g_service_name, control_handler, nullptr);
  if (g_status_handle == nullptr) return;
  report(SERVICE_RUNNING);
  // A service nobody stops ends on its own after ten minutes.
  WaitForSingleObject(g_stop_event, 600000);
  // Once the stopped state is reported the dispatcher call in wmain can return, which ends the
  // process.
  report(SERVICE_STOPPED);
}

// Waits, within a minute, until the service is in the wanted state.
bool wait_for_state(SC_HANDLE service, DWORD wanted) {
  // 600 queries with 100 ms between them make the minute. The query comes before the sleep, so a
  // service already in the wanted state costs no delay.
  for (int attempt = 0; attempt < 600; ++attempt) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState == wanted) return true;
    Sleep(100);
  }
  return false;
}

int create(const wchar_t* name, const wchar_t* display_name, const wchar_t* description, const wchar_t* start) {
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return fail("GetModuleFileName");
  // The quotes keep a program path with spaces together as one argument. For the name svc the
  // command ends in "serve svc", which gives wmain the argc of 3 that its serve branch expects.
  const std::wstring command = std::wstring(L"\"") + self + L"\" serve " + name;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr) return fail("OpenSCManager");
  // Any word but "auto" means demand start; a misspelt start type is not reported.
  const DWORD start_type = wcscmp(start, L"auto") == 0 ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
  SC_HANDLE service = CreateServiceW(manager, name, display_name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     start_type, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
  if (service == nullptr) {
    CloseServiceHandle(manager);
    return fail("CreateService");
  }
  // The structure takes a non-const pointer, although the call only reads the text.
  SERVICE_DESCRIPTIONW text{const_cast<wchar_t*>(description)};
  const bool described = ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text) != FALSE;
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return described ? 0 : fail("ChangeServiceConfig2");
}

// wmain passes just start, stop or delete, so the last branch takes delete by elimination.
int control(const wchar_t* action, const wchar_t* name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return fail("OpenSCManager");
  SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    CloseServiceHandle(manager);
    return fail("OpenService");
  }
  int rc = 0;
  if (wcscmp(action, L"start") == 0) {
    if (!StartServiceW(service, 0, nullptr)) rc = fail("StartService");
    // StartServiceW returns before the service has reported that it runs, so the state is polled
    // to let a test rely on it after exit code 0.
    if (rc == 0 && !wait_for_state(service, SERVICE_RUNNING)) rc = fail("waiting for the running state");
  } else if (wcscmp(action, L"stop") == 0) {
    SERVICE_STATUS status{};
    // A service that is not active counts as stopped: the error is passed over and the first query
    // below finds the wanted state.
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      rc = fail("ControlService");
    }
    if (rc == 0 && !wait_for_state(service, SERVICE_STOPPED)) rc = fail("waiting for the stopped state");
  } else if (!DeleteService(service)) {
    rc = fail("DeleteService");
  }
  // DeleteService only marks the service; the entry cannot go while a handle to it is open, so
  // this close is part of the removal.
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return rc;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && wcscmp(argv[1], L"sleep") == 0) {
    // _wtoi gives 0 for text that is not a number, and the program then ends at once.
    Sleep(static_cast<DWORD>(_wtoi(argv[2])) * 1000);
    return 0;
  }
  if (argc == 3 && wcscmp(argv[1], L"serve") == 0) {
    wcsncpy(g_service_name, argv[2], 255);
    g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The table ends with a null entry. The dispatcher call blocks until the service has stopped,
    // and fails when the program was started by hand rather than by the service manager.
    SERVICE_TABLE_ENTRYW table[] = {{g_service_name, service_main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : fail("StartServiceCtrlDispatcher");
  }
  if (argc == 6 && wcscmp(argv[1], L"create") == 0) return create(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 3 && (wcscmp(argv[1], L"start") == 0 || wcscmp(argv[1], L"stop") == 0 ||
                    wcscmp(argv[1], L"delete") == 0)) {
    return control(argv[1], argv[2]);
  }
  fprintf(stderr, "usage: trv_test_service create|start|stop|delete|serve|sleep ...\n");
  return 2;
}
