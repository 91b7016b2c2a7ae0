/*
 * Locates the test program and opens processes by id, with just the access right needed, to check
 * or end them.
 */
#include <windows.h>

#include "test_processes.h"

std::filesystem::path test_program_folder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, length)).parent_path();
}

std::filesystem::path program_file(const char* name) { return std::string(name) + ".exe"; }

bool process_running(long pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  // An ended process can still be opened while a handle to it exists, so a zero wait decides: a
  // time-out means it still runs.
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

void end_process(long pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  CloseHandle(process);
}
