// User parameters: keys defined in the configuration that run a command.
#include "item_tables.h"

int user_parameter_handler(const item_request& request, item_result& result) {
  if (request.nparam() != 1) {
    set_result_message(result, "Too many parameters.");
    return SYSINFO_RET_FAIL;
  }
  // Commands are run by the command execution module once it is part of the agent.
  set_result_message(result, "Command execution is not available in this build.");
  return SYSINFO_RET_FAIL;
}
