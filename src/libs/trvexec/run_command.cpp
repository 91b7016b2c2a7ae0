// Runs a command with a time-out: reads its output while it runs, checking the
// time-out and the output limit between reads, then waits for it to end.
#include <algorithm>
#include <chrono>

#include "command_platform.h"
#include "trv/common.h"
#include "trv/exec.h"
#include "trv/log.h"
#include "trv/stop_request.h"

namespace {

// Largest piece of output taken in one read.
constexpr size_t OUTPUT_CHUNK = 4095;
// How long to wait for output before the time-out is checked again.
constexpr int OUTPUT_POLL_MS = 20;
// Internal status of a command cut short by a stop request.
constexpr int STOPPED = 1;

// Reads the command's output into `collected` until every writer has closed the
// pipe. SUCCEED, TIMEOUT_ERROR, or FAIL with the reason logged.
int collect_output(command_process& process, std::string& collected, std::chrono::steady_clock::time_point start,
                   long long timeout_ms) {
  using namespace std::chrono;
  char buffer[OUTPUT_CHUNK];
  for (;;) {
    const long long elapsed = duration_cast<milliseconds>(steady_clock::now() - start).count();
    if (elapsed >= timeout_ms) return TIMEOUT_ERROR;
    if (trv_stop_requested()) return STOPPED;

    size_t waiting = 0;
    const int wait_ms = static_cast<int>(std::min<long long>(OUTPUT_POLL_MS, timeout_ms - elapsed));
    if (output_waiting(process, wait_ms, waiting) == pipe_state::closed) return SUCCEED;

    if (collected.size() + waiting > MAX_EXECUTE_OUTPUT_LEN) {
      write_log(LEVEL_ERROR, "command output exceeded limit of %d KB",
                static_cast<int>((MAX_EXECUTE_OUTPUT_LEN + 1) / 1024));
      return FAIL;
    }
    if (waiting == 0) continue;

    // Never take more than was announced, so that the limit check above holds.
    size_t got = 0;
    std::string read_error;
    if (read_output(process, buffer, std::min(OUTPUT_CHUNK, waiting), got, read_error) != SUCCEED) {
      write_log(LEVEL_ERROR, "cannot read command output: %s", read_error.c_str());
      return FAIL;
    }
    collected.append(buffer, got);
  }
}

// Waits for the command's own process once its output has ended, in slices that
// look at the stop request. SUCCEED, TIMEOUT_ERROR or STOPPED.
int wait_for_end(command_process& process, std::chrono::steady_clock::time_point start, long long timeout_ms) {
  using namespace std::chrono;
  for (;;) {
    const long long left = timeout_ms - duration_cast<milliseconds>(steady_clock::now() - start).count();
    if (left <= 0) return SUCCEED;  // the time-out is checked while the output is read, not here
    if (trv_stop_requested()) return STOPPED;
    const int slice = static_cast<int>(std::min<long long>(left, TRV_STOP_CHECK_MS));
    if (wait_command_end(process, slice)) return SUCCEED;
    if (slice == left) return TIMEOUT_ERROR;
  }
}

}  // namespace

int run_command_with_timeout(const char* command, std::string* output, std::string& error, int timeout_seconds) {
  using namespace std::chrono;
  error.clear();
  std::string collected;
  collected.reserve(4096);

  int ret;
  {
    command_process_ptr process;
    ret = start_command(command, process, error);
    if (ret == SUCCEED) {
      const auto start = steady_clock::now();
      const long long timeout_ms = static_cast<long long>(timeout_seconds) * 1000;
      ret = collect_output(*process, collected, start, timeout_ms);
      if (ret == SUCCEED) ret = wait_for_end(*process, start, timeout_ms);
    }
    // Leaving the scope ends whatever the command left running, after success too.
  }

  if (ret == TIMEOUT_ERROR) {
    error = "Timeout while executing a shell script.";
  } else if (ret == STOPPED) {
    error = "Command ended because the program is stopping.";
    ret = FAIL;
  } else if (ret != SUCCEED && !error.empty()) {
    write_log(LEVEL_WARNING, "%s", error.c_str());
  }

  if (output != nullptr) {
    if (ret == SUCCEED) {
      *output = std::move(collected);
    } else {
      output->clear();
    }
  }
  return ret;
}

int trv_execute_nowait(const char* command) {
  const std::string command_line = shell_command_line(command);
  write_log(LEVEL_DEBUG, "%s(): executing [%s]", __func__, command_line.c_str());
  std::string error;
  if (start_detached_command(command, error) != SUCCEED) {
    write_log(LEVEL_WARNING, "failed to create process for [%s]: %s", command_line.c_str(), error.c_str());
    return FAIL;
  }
  return SUCCEED;
}
