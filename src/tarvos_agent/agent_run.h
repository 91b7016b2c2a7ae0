// The running agent: its worker threads, their supervision and the orderly exit.
#pragma once

#include <atomic>

#include "options.h"

// 1 while the agent runs; whoever begins the stop sets it to 0, and every worker
// loop ends when it sees that.
extern std::atomic<int> agent_running;

// Thread roles of the agent's workers.
constexpr unsigned char TRV_THREAD_COLLECTOR = 21;
constexpr unsigned char TRV_THREAD_LISTENER = 22;
constexpr unsigned char TRV_THREAD_ACTIVE_CHECKS = 23;
constexpr unsigned char TRV_THREAD_METRICS = 24;

// The name of a worker role in thread start lines.
const char* thread_role_name(unsigned char role);

// The role of worker `thread_number` (1-based) and its number within that role.
int thread_role_by_number(int thread_number, unsigned char* role, int* role_number);

// The body of a running agent; ends the process.
[[noreturn]] void agent_run(const run_request& request);

// Stops and joins the workers and frees the subsystems. The wait for the workers is
// bounded: false when some did not end in time; they are then left running, with
// what they may use, and the log stays open.
bool free_agent_resources();

// Frees everything and ends the process with status 0.
[[noreturn]] void trv_on_exit();

// Every end of a running agent's process goes through here or trv_on_exit: only the
// first thread to come ends the process (after its end report); any later one waits
// for that end. For ends that have nothing to free (a failed start, the return of
// the service dispatcher).
[[noreturn]] void end_agent_process(int status);

// Called about once a second while the stop waits for the workers (a service reports
// its progress to the service manager); none by default.
void set_stop_progress_report(void (*report)());

// Called by the thread that ends the process, after everything is freed and just
// before the end, with the exit status (a service reports that it stopped); none by default.
void set_process_end_report(void (*report)(int status));
