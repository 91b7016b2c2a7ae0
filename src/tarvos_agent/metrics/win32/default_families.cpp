// The default set's Windows families: processor time, queue length and services.
#include "default_set.h"

// Defines the same function as the Linux list, so a build can link only one of them. The list is
// built on the first call and then shared. The key system.cpu.load[all,avg1] feeds the queue
// length here but tarvos_load1 on Linux, so the same item appears under a different metric name on
// each platform.
const std::vector<default_family>& platform_default_families() {
  static const std::vector<default_family> families = {
      default_family::of("tarvos_cpu_utilization_ratio", "gauge",
                         "Share of time each processor was busy over the last minute.", series_over::processors,
                         "system.cpu.util[{o},{v},avg1]")
          .varied_by("mode", {{"busy", "system"}}, 0.01),
      default_family::of("tarvos_processor_queue_length", "gauge",
                         "Threads waiting for a processor, over the last minute.", series_over::host,
                         "system.cpu.load[all,avg1]"),
      default_family::of(
          "tarvos_service_state", "gauge",
          "State of the service: 0 running, 1 paused, 2 start pending, 3 pause pending, 4 continue pending, "
          "5 stop pending, 6 stopped, 7 unknown.",
          series_over::services, "service_state[{o}]"),
  };
  return families;
}
