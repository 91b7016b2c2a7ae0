// The counter source and clock the collector uses: the platform's, unless a test
// installed its own.
#include "trv/perf_collector.h"

#include <ctime>

#include "collector_internal.h"
#include "trv/threads.h"

namespace {

class system_clock final : public collector_clock {
 public:
  int64_t now() override { return static_cast<int64_t>(time(nullptr)); }
  void pause_one_second() override { trv_sleep_alertable(1); }
};

counter_source* g_source = nullptr;
collector_clock* g_clock = nullptr;

}  // namespace

void set_counter_source(counter_source* source) {
  g_source = source;
  forget_counter_names();
}

counter_source& active_counter_source() { return g_source != nullptr ? *g_source : platform_counter_source(); }

void set_collector_clock(collector_clock* clock) { g_clock = clock; }

collector_clock& active_collector_clock() {
  static system_clock real_clock;
  return g_clock != nullptr ? *g_clock : real_clock;
}
