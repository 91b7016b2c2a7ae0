// Running operating system commands through the system's command shell: with a
// time-out and an output limit, or started and left to run on its own.
#pragma once

#include <cstddef>
#include <string>

// Most output one command may produce; more fails the run.
constexpr size_t MAX_EXECUTE_OUTPUT_LEN = 512 * 1024 - 1;

// Runs the command and collects what it writes to its standard output and error.
// SUCCEED with the output; TIMEOUT_ERROR with "Timeout while executing a shell
// script." in `error`; FAIL with the reason in `error`, or with an empty `error`
// when the reason was already logged. On any failure the output is emptied.
// Every process the command started is ended before this returns.
int run_command_with_timeout(const char* command, std::string* output, std::string& error, int timeout_seconds);

// Starts the command and returns at once; the command is not ended by the agent.
// SUCCEED or FAIL (logged).
int trv_execute_nowait(const char* command);
