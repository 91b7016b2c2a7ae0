/*
 * Starts a copy of the program whose three standard streams are one inheritable handle to the null
 * device, named in an explicit handle list; it also reports the process id and stops line end
 * translation on stdout. Each step of the start needs the one before it, and a failure gives false
 * after releasing what was opened.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "helper_process.h"

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

void use_binary_output() { _setmode(_fileno(stdout), _O_BINARY); }

bool start_background_copy(const char* self, const std::vector<std::string>& args, bool leave_group) {
  std::string command_line = std::string("\"") + self + "\"";
  for (const std::string& arg : args) command_line += " " + arg;

  // The copy's standard handles are the null device, and it inherits nothing else:
  // it must not hold our output pipe open.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_device = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
  if (null_device == INVALID_HANDLE_VALUE) return false;
  SIZE_T size = 0;
  // This call is expected to fail: it only stores in size the bytes a list of one attribute needs,
  // for the buffer of the real call below.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> buffer(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  bool started_ok = false;
  if (InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    // The list keeps the address of null_device, not its value, so the variable must live until
    // the list is deleted.
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &null_device, sizeof(HANDLE), nullptr,
                                  nullptr)) {
      STARTUPINFOEXA startup{};
      startup.StartupInfo.cb = sizeof(startup);
      startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      startup.StartupInfo.hStdInput = startup.StartupInfo.hStdOutput = startup.StartupInfo.hStdError = null_device;
      startup.lpAttributeList = list;
      PROCESS_INFORMATION started{};
      // A job that does not allow breaking away refuses the request: start in the job then.
      const DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
      // With leave_group, whatever makes the first start fail leads to the second, plain one.
      if ((leave_group && CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                         flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup.StartupInfo,
                                         &started)) ||
          CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                         &startup.StartupInfo, &started)) {
        // Closing these handles does not end the copy.
        CloseHandle(started.hProcess);
        CloseHandle(started.hThread);
        started_ok = true;
      }
    }
    DeleteProcThreadAttributeList(list);
  }
  CloseHandle(null_device);
  return started_ok;
}
