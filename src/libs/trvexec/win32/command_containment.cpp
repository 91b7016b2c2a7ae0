// The command shell's path, the agent's own job, and ending a command's processes by
// the process list when a command has no job of its own.
#include "command_containment.h"

#include <tlhelp32.h>

#include <atomic>
#include <map>

#include "trv/error_text.h"
#include "trv/log.h"

namespace {

// Rounds of the process list: each one finds at least one more generation.
constexpr int kMaxTreeRounds = 64;

std::atomic<bool> g_force_without_job{false};

uint64_t creation_time(HANDLE process) {
  FILETIME created{}, ended{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

const std::wstring& shell_program_path() {
  static const std::wstring path = [] {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::wstring();
    return std::wstring(folder, length) + L"\\cmd.exe";
  }();
  return path;
}

bool agent_in_job() {
  BOOL in_job = FALSE;
  return IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) && in_job;
}

DWORD outer_job_breakaway_flag() {
  static const DWORD flag = [] {
    if (!agent_in_job()) return DWORD{0};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // No job handle: the job of the calling process.
    if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof(limits), nullptr)) {
      return DWORD{0};
    }
    return (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0
               ? static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB)
               : DWORD{0};
  }();
  return flag;
}

void warn_commands_without_job(const std::string& reason) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  write_log(LEVEL_WARNING,
            "commands run without a job of their own (%s): their processes are ended through the process list",
            reason.c_str());
}

void end_process_tree(HANDLE root) {
  // Process number and creation time of every process known to belong to the command,
  // the ended ones too: their children still name them as parent.
  std::map<DWORD, uint64_t> known{{GetProcessId(root), creation_time(root)}};
  TerminateProcess(root, 0);
  for (int round = 0; round < kMaxTreeRounds; ++round) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
      write_log(LEVEL_ERROR, "cannot list processes to end a command's processes: %s",
                last_system_error_text().c_str());
      return;
    }
    bool found = false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      const auto parent = known.find(entry.th32ParentProcessID);
      if (parent == known.end() || known.count(entry.th32ProcessID) != 0) continue;
      HANDLE process =
          OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
      if (process == nullptr) continue;
      const uint64_t created = creation_time(process);
      if (created >= parent->second) {
        known.emplace(entry.th32ProcessID, created);
        TerminateProcess(process, 0);
        found = true;
      }
      CloseHandle(process);
    }
    CloseHandle(snapshot);
    if (!found) return;
  }
}

void force_commands_without_job(bool force) { g_force_without_job = force; }

bool commands_without_job_forced() { return g_force_without_job; }
