// Writes one record into an event log with the system's event-reporting call:
// report_event <log source> <event id> <text>. The record is an error with the text
// as its only insertion string. Exit status 0 when the system took the record.
#include <windows.h>

#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  HANDLE source = RegisterEventSourceW(nullptr, argv[1]);
  if (source == nullptr) return 1;
  const wchar_t* strings[] = {argv[3]};
  const DWORD id = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  const BOOL ok = ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, id, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
  return ok ? 0 : 1;
}
