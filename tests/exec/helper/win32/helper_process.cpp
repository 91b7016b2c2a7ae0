#include <windows.h>

#include "helper_process.h"

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool start_background_copy(const char* self, const std::vector<std::string>& args) {
  std::string command_line = std::string("\"") + self + "\"";
  for (const std::string& arg : args) command_line += " " + arg;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  // No handles inherited: the copy does not hold our output pipe open.
  if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
    return false;
  }
  CloseHandle(started.hProcess);
  CloseHandle(started.hThread);
  return true;
}
