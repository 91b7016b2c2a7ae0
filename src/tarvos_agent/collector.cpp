// The collector thread. Processor and performance counter sampling join this loop;
// until then it keeps the log rotating once a second.
#include "agent_run.h"
#include "trv/log.h"
#include "workers.h"

unsigned run_collector(thread_args* args) {
  write_log(LEVEL_INFORMATION, "agent #%d started [collector]", args->thread_number);
  delete args;

  while (agent_running == 1) {
    check_log_rotation();
    trv_sleep_alertable(1);
  }

  agent_running = 0;
  return 0;
}
