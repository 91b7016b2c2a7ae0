// The collector thread: registers the processor counters, then runs one collection
// of every performance counter a second until the agent stops.
#include "agent_platform.h"
#include "agent_run.h"
#include "trv/log.h"
#include "trv/perf_collector.h"
#include "workers.h"

unsigned run_collector(thread_args* args) {
  write_log(LEVEL_INFORMATION, "agent #%d started [collector]", args->thread_number);
  delete args;

  // Without the processor counters the collector still samples the others.
  if (init_cpu_collector() != 0) free_cpu_collector();

  while (agent_running == 1) {
    check_log_rotation();
    set_thread_activity("collector [processing data]");
    collect_perfstat();
    set_thread_activity("collector [idle 1 sec]");
    trv_sleep_alertable(1);
  }

  if (cpu_collector_started()) free_cpu_collector();
  release_counter_name_cache();
  agent_running = 0;
  return 0;
}
