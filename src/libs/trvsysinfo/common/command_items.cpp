// Items that run commands: system.run and the user parameters.
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <string>

#include "item_tables.h"
#include "trv/common.h"
#include "trv/exec.h"
#include "trv/log.h"
#include "trv/settings.h"

// Runs commands for item keys and turns their output into results. Both system_run and
// user_parameter_handler check their parameters first and then pass through this function, which
// fails with the runner's error text or returns the output without trailing white space. Only the
// nowait mode of system_run takes another path.
int execute_to_text(const char* command, item_result& result) {
  result_init(result);
  std::string output, error;
  if (run_command_with_timeout(command, &output, error, trv_settings().timeout) != SUCCEED) {
    set_result_message(result, std::move(error));
    return SYSINFO_RET_FAIL;
  }
  trv_rtrim(output, " \t\r\n");
  write_log(LEVEL_DEBUG, "%s() command:'%s' len:%" PRIu64 " cmd_result:'%.20s'", "EXECUTE_STR", command,
            static_cast<uint64_t>(output.size()), output.c_str());
  set_result_text(result, std::move(output));
  return SYSINFO_RET_OK;
}

int system_run(const item_request& request, item_result& result) {
  if (request.nparam() > 2) {
    set_result_message(result, "Too many parameters.");
    return SYSINFO_RET_FAIL;
  }
  const char* command = request.param(0);
  if (command == nullptr || *command == '\0') {
    set_result_message(result, "Invalid first parameter.");
    return SYSINFO_RET_FAIL;
  }

  // Logged before the mode is checked, so a command refused for a bad second parameter appears
  // too.
  write_log(trv_settings().log_remote_commands == 1 ? LEVEL_WARNING : LEVEL_DEBUG, "Executing command '%s'", command);

  const char* mode = request.param(1);
  // An absent or empty mode means wait.
  if (mode == nullptr || *mode == '\0' || strcmp(mode, "wait") == 0) return execute_to_text(command, result);
  if (strcmp(mode, "nowait") == 0) {
    if (trv_execute_nowait(command) != SUCCEED) {
      set_result_message(result, "Cannot execute command.");
      return SYSINFO_RET_FAIL;
    }
    // The 1 tells only that the launch call succeeded; the command's output is not returned.
    set_result_uint64(result, 1);
    return SYSINFO_RET_OK;
  }
  set_result_message(result, "Invalid second parameter.");
  return SYSINFO_RET_FAIL;
}

int user_parameter_handler(const item_request& request, item_result& result) {
  if (request.nparam() != 1) {
    set_result_message(result, "Too many parameters.");
    return SYSINFO_RET_FAIL;
  }
  return execute_to_text(request.param(0), result);
}
