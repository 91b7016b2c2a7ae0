// system.hostname on Linux.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/log.h"
#include "trv/system_items.h"

// Returns the node name for the types "netbios" and "host" alike, with "netbios" as the default.
// The type is checked first, and after that it only chooses the wording of the failure message.
int system_hostname(const item_request& request, item_result& result) {
  if (request.nparam() > 1) {
    set_result_message(result, "Too many parameters.");
    return SYSINFO_RET_FAIL;
  }
  const char* type = request.param(0);
  const bool computer_name = type == nullptr || *type == '\0' || strcmp(type, "netbios") == 0;
  if (!computer_name && strcmp(type, "host") != 0) {
    set_result_message(result, "Invalid first parameter.");
    return SYSINFO_RET_FAIL;
  }

  // Linux has one name for both forms: the node name that gethostname() returns.
  char name[256];
  if (gethostname(name, sizeof(name)) != 0) {
    // errno is turned into text at once, because the logging below may change it.
    const std::string error = c_error_text(errno);
    write_log(LEVEL_ERROR, "gethostname() failed: %s", error.c_str());
    set_result_message(result, trv_format(computer_name ? "Cannot obtain computer name: %s" : "Cannot obtain host name: %s",
                                          error.c_str()));
    return SYSINFO_RET_FAIL;
  }
  // A name cut off at the buffer size may come back without a terminator.
  name[sizeof(name) - 1] = '\0';
  set_result_string(result, name);
  return SYSINFO_RET_OK;
}
