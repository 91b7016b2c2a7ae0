// The thread of one active-check server. Fetching the item list, running the items
// and sending their values join this loop; until then the thread only idles, so that
// the thread table and its limits already hold.
#include "agent_run.h"
#include "trv/log.h"
#include "trv/settings.h"
#include "workers.h"

unsigned run_active_checks(thread_args* args) {
  const auto* server = static_cast<const active_server*>(args->args);
  write_log(LEVEL_INFORMATION, "%s #%d started [%s #%d]", "agent", args->thread_number, "active checks",
            args->role_number);
  write_log(LEVEL_WARNING, "active checks with [%s:%u] are not available in this build yet", server->host.c_str(),
            static_cast<unsigned>(server->port));
  delete args;

  while (agent_running == 1) trv_sleep_alertable(1);

  agent_running = 0;
  return 0;
}
