// The platform side of command execution: starting a command with its output on a
// pipe, watching that pipe, waiting for the command, and ending every process the
// command started.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

// A started command: its process, the pipe it writes to, and whatever holds the
// processes it may start (a job object, a process group).
struct command_process;

// Ends every process still running for the command and releases what it holds.
struct command_process_deleter {
  void operator()(command_process* process) const;
};
using command_process_ptr = std::unique_ptr<command_process, command_process_deleter>;

// The command line shown in messages, as the shell receives it.
std::string shell_command_line(const char* command);

// Starts the command with standard output and error on a new pipe; the command's
// processes are set up so that ending the command ends all of them. SUCCEED, or
// FAIL with the reason in `error` (a started process is ended again).
int start_command(const char* command, command_process_ptr& process, std::string& error);

enum class pipe_state { open, closed };

// How many bytes wait in the pipe; when none do, waits up to `wait_ms` for some.
// `closed` once every writer has closed the pipe and it is drained.
pipe_state output_waiting(command_process& process, int wait_ms, size_t& waiting);

// Reads at most `size` bytes. SUCCEED with the count in `got`, or FAIL with the
// system's error text in `error`.
int read_output(command_process& process, char* buffer, size_t size, size_t& got, std::string& error);

// Waits at most `wait_ms` for the command's own process to end; true when it has.
bool wait_command_end(command_process& process, int wait_ms);

// Starts the command detached from the agent: no pipe, no inherited descriptors,
// nothing that ends it with the agent. SUCCEED, or FAIL with the system's error
// text in `error`.
int start_detached_command(const char* command, std::string& error);
