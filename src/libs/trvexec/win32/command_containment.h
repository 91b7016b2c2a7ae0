// How a command's processes are held together so that ending the command ends all of
// them: normally a job object of its own; where the agent itself runs in a job and the
// system refuses a job inside it (no nested jobs), the process list instead.
#pragma once

#include <windows.h>

#include <string>

// The command shell by its full path (the system folder's cmd.exe): a cmd.exe in the
// agent's folder or the current folder, which the search order takes first, is never run.
const std::wstring& shell_program_path();

// CREATE_BREAKAWAY_FROM_JOB when the agent runs in a job that lets its processes'
// children leave it (so that the command's own job needs no nesting), else 0.
DWORD outer_job_breakaway_flag();

// True when the agent runs in a job: a refused job for a command is then the
// system's missing nested jobs, not a fault.
bool agent_in_job();

// Logs, once per process, that commands run without a job of their own.
void warn_commands_without_job(const std::string& reason);

// Ends the command's process and every process descended from it that the process
// list shows (a child is younger than its parent, which tells it from a process that
// only took over a parent's number). For commands without a job of their own. A
// process whose parent (other than the command's own process) had ended before this
// call names a parent no longer known here and is not found: only a job holds those.
void end_process_tree(HANDLE root);

// Tests: makes every command run as if its job had been refused.
void force_commands_without_job(bool force);
bool commands_without_job_forced();
