// The default set's Linux families: processor modes and load averages.
#include "default_set.h"

// The list is a function-local static, so it is built on the first call and shared by later ones.
// Only the processor family varies by mode; in two pairs the words differ, busy with system and
// irq with interrupt. The Windows list has a family of the same name with the busy pair alone, so
// renaming either here would make the two platforms disagree.
const std::vector<default_family>& platform_default_families() {
  static const std::vector<default_family> families = {
      default_family::of("tarvos_cpu_utilization_ratio", "gauge",
                         "Share of time each processor spent in each mode over the last minute.",
                         series_over::processors, "system.cpu.util[{o},{v},avg1]")
          .varied_by("mode",
                     {{"user", "user"},
                      {"nice", "nice"},
                      {"busy", "system"},
                      {"idle", "idle"},
                      {"iowait", "iowait"},
                      {"irq", "interrupt"},
                      {"softirq", "softirq"},
                      {"steal", "steal"}},
                     0.01),
      default_family::of("tarvos_load1", "gauge", "Load average over 1 minute.", series_over::host,
                         "system.cpu.load[all,avg1]"),
      default_family::of("tarvos_load5", "gauge", "Load average over 5 minutes.", series_over::host,
                         "system.cpu.load[all,avg5]"),
      default_family::of("tarvos_load15", "gauge", "Load average over 15 minutes.", series_over::host,
                         "system.cpu.load[all,avg15]"),
  };
  // A reference to that one object, so callers may hold on to it between scrapes.
  return families;
}
