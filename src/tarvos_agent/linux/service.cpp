// Linux has no service manager that installs, starts or stops the agent: daemons
// run in the foreground under whatever supervises them.
#include "agent_run.h"
#include "service.h"
#include "trv/common.h"

namespace {

int not_supported() {
  trv_print_error("Tarvos agent service functions are not supported on this platform");
  return FAIL;
}

}  // namespace

int install_service(bool) { return not_supported(); }

int uninstall_service() { return not_supported(); }

int start_service() { return not_supported(); }

int stop_service() { return not_supported(); }

void run_as_service_or_foreground(const run_request& request) {
  if (request.flags & RUN_FLAG_FOREGROUND) agent_run(request);
  trv_print_error("use foreground option to run Tarvos agent as console application");
}
