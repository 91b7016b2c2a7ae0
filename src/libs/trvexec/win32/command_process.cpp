// Commands on Windows: cmd /C inside a job object. The process is created suspended
// and resumed only once it is in the job, so that every process it starts is in
// the job too and ends when the job is terminated (without a job, see
// command_containment.h). The child inherits exactly its standard handles: the handle
// list keeps the pipes of commands that other threads start at the same moment out of it.
#include <windows.h>

#include <vector>

#include "command_containment.h"
#include "command_platform.h"
#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/log.h"
#include "trv/win32/wide_text.h"

struct command_process {
  std::string command_line;
  HANDLE read_end = nullptr;
  HANDLE job = nullptr;
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  bool without_job = false;  // its processes are ended through the process list
};

namespace {

void close_handle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

// An inheritable copy of the agent's standard input (the null device when it has none).
HANDLE inheritable_standard_input() {
  HANDLE copy = nullptr;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input != nullptr && input != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), input, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return copy;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

// Start-up information that passes the given handles as standard input, output and
// error and lets the child inherit those handles only.
class handle_list_startup {
 public:
  handle_list_startup(HANDLE input, HANDLE output) {
    info_.StartupInfo.cb = sizeof(info_);
    info_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info_.StartupInfo.hStdInput = input;
    info_.StartupInfo.hStdOutput = output;
    info_.StartupInfo.hStdError = output;
    handles_[0] = output;
    handles_[1] = input;
    const DWORD count = input != INVALID_HANDLE_VALUE ? 2 : 1;

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (size != 0 && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_, count * sizeof(HANDLE),
                                    nullptr, nullptr)) {
        info_.lpAttributeList = list;
      } else {
        DeleteProcThreadAttributeList(list);
      }
    }
  }
  ~handle_list_startup() {
    if (info_.lpAttributeList != nullptr) DeleteProcThreadAttributeList(info_.lpAttributeList);
  }
  handle_list_startup(const handle_list_startup&) = delete;
  handle_list_startup& operator=(const handle_list_startup&) = delete;

  // Without the list (a system that refuses it) every inheritable handle is
  // inherited; the agent's sockets and files are not inheritable.
  DWORD creation_flags() const { return info_.lpAttributeList != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0; }
  STARTUPINFOW* startup_info() { return &info_.StartupInfo; }

 private:
  STARTUPINFOEXW info_{};
  HANDLE handles_[2]{};
  std::vector<char> buffer_;
};

}  // namespace

std::string shell_command_line(const char* command) {
  const std::wstring& shell = shell_program_path();
  if (shell.empty()) return trv_format("cmd /C \"%s\"", command);
  return trv_format("\"%s\" /C \"%s\"", wide_to_utf8(shell.c_str()).c_str(), command);
}

void command_process_deleter::operator()(command_process* process) const {
  if (process->without_job && process->process != nullptr) end_process_tree(process->process);
  close_handle(process->process);
  close_handle(process->thread);
  if (process->job != nullptr) {
    if (!TerminateJobObject(process->job, 0)) {
      write_log(LEVEL_ERROR, "failed to terminate job [%s]: %s", process->command_line.c_str(),
                last_system_error_text().c_str());
    }
    close_handle(process->job);
  }
  close_handle(process->read_end);
  delete process;
}

int start_command(const char* command, command_process_ptr& process, std::string& error) {
  process.reset(new command_process);
  process->command_line = shell_command_line(command);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE write_end = nullptr;
  if (!CreatePipe(&process->read_end, &write_end, &inherit, 0)) {
    error = trv_format("unable to create a pipe: %s", last_system_error_text().c_str());
    return FAIL;
  }
  // Only the write end belongs in the child.
  SetHandleInformation(process->read_end, HANDLE_FLAG_INHERIT, 0);

  process->job = CreateJobObjectW(nullptr, nullptr);
  if (process->job == nullptr) {
    error = trv_format("unable to create a job: %s", last_system_error_text().c_str());
    close_handle(write_end);
    return FAIL;
  }
  // Should the agent itself end abruptly, the command ends with it.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(process->job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));

  std::wstring wide_command_line = utf8_to_wide(process->command_line.c_str());
  HANDLE input = inheritable_standard_input();
  PROCESS_INFORMATION started{};
  BOOL created;
  {
    handle_list_startup startup(input, write_end);
    const std::wstring& shell = shell_program_path();
    created = CreateProcessW(shell.empty() ? nullptr : shell.c_str(), wide_command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_SUSPENDED | outer_job_breakaway_flag() | startup.creation_flags(), nullptr,
                             nullptr, startup.startup_info(), &started);
  }
  const DWORD create_error = GetLastError();
  close_handle(input);
  close_handle(write_end);
  if (!created) {
    error = trv_format("unable to create process [%s]: %s", process->command_line.c_str(),
                       system_error_text(create_error).c_str());
    return FAIL;
  }
  process->process = started.hProcess;
  process->thread = started.hThread;

  const bool forced = commands_without_job_forced();
  const bool assigned = !forced && AssignProcessToJobObject(process->job, process->process);
  const DWORD assign_error = GetLastError();
  if (!assigned && (forced || agent_in_job())) {
    // A system without nested jobs refuses a job inside the agent's own: the command
    // runs without one, with the same time-out, and its processes are found by parent.
    warn_commands_without_job(forced ? "as a test asked" : system_error_text(assign_error));
    close_handle(process->job);
    process->without_job = true;
  } else if (!assigned) {
    error = trv_format("unable to assign process [%s] to a job: %s", process->command_line.c_str(),
                       system_error_text(assign_error).c_str());
    if (!TerminateProcess(process->process, 0)) {
      write_log(LEVEL_ERROR, "failed to terminate [%s]: %s", process->command_line.c_str(),
                last_system_error_text().c_str());
    }
    return FAIL;
  }
  if (ResumeThread(process->thread) == static_cast<DWORD>(-1)) {
    error = trv_format("unable to resume the process [%s]: %s", process->command_line.c_str(),
                       last_system_error_text().c_str());
    return FAIL;
  }
  return SUCCEED;
}

pipe_state output_waiting(command_process& process, int wait_ms, size_t& waiting) {
  waiting = 0;
  DWORD available = 0;
  // The query fails once every writer has closed the pipe and it is drained.
  if (!PeekNamedPipe(process.read_end, nullptr, 0, nullptr, &available, nullptr)) return pipe_state::closed;
  if (available == 0) {
    Sleep(static_cast<DWORD>(wait_ms));
  }
  waiting = available;
  return pipe_state::open;
}

int read_output(command_process& process, char* buffer, size_t size, size_t& got, std::string& error) {
  DWORD read = 0;
  if (!ReadFile(process.read_end, buffer, static_cast<DWORD>(size), &read, nullptr)) {
    error = last_system_error_text();
    return FAIL;
  }
  got = read;
  return SUCCEED;
}

bool wait_command_end(command_process& process, int wait_ms) {
  return WaitForSingleObject(process.process, static_cast<DWORD>(wait_ms)) != WAIT_TIMEOUT;
}

int start_detached_command(const char* command, std::string& error) {
  std::wstring wide_command_line = utf8_to_wide(shell_command_line(command).c_str());
  const std::wstring& shell = shell_program_path();
  STARTUPINFOW startup{};
  GetStartupInfoW(&startup);
  // Nothing is inherited, so the agent's own standard handles mean nothing in the child.
  startup.dwFlags &= ~static_cast<DWORD>(STARTF_USESTDHANDLES);
  startup.hStdInput = startup.hStdOutput = startup.hStdError = nullptr;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(shell.empty() ? nullptr : shell.c_str(), wide_command_line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &started)) {
    error = last_system_error_text();
    return FAIL;
  }
  CloseHandle(started.hProcess);
  CloseHandle(started.hThread);
  return SUCCEED;
}
