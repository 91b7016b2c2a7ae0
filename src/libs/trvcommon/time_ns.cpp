#include "trv/time_ns.h"

#include <chrono>
#include <cstdint>
#include <mutex>

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

struct time_ns_state {
  std::mutex lock;
  bool started = false;
  int64_t offset_sec = 0;  // wall-clock seconds minus monotonic seconds, fixed at the first call
  trv_timespec returned;   // the last stamp handed out
};

bool not_after(const trv_timespec& a, const trv_timespec& b) {
  return a.sec < b.sec || (a.sec == b.sec && a.ns <= b.ns);
}

// b plus one nanosecond.
trv_timespec just_after(const trv_timespec& b) {
  trv_timespec next = b;
  if (++next.ns > 999999999) {
    next.ns = 0;
    next.sec++;
  }
  return next;
}

time_ns_state& state() {
  static time_ns_state s;
  return s;
}

}  // namespace

void trv_time_ns(trv_timespec* ts) {
  using namespace std::chrono;
  time_ns_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);

  // A monotonic high-resolution counter anchored once to the wall clock: stamps keep
  // their fine resolution and do not jump back when the clock is set.
  const int64_t counter_ns = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  if (!s.started) {
    const int64_t wall_sec = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    s.offset_sec = wall_sec - counter_ns / kNanosecondsPerSecond;
    s.started = true;
  }

  trv_timespec now;
  now.sec = static_cast<int>(counter_ns / kNanosecondsPerSecond + s.offset_sec);
  now.ns = static_cast<int>(counter_ns % kNanosecondsPerSecond);

  // A reading repeated within one clock tick, or one behind a stamp already handed
  // out, gets the last stamp plus 1 ns: stamps are distinct and never go back.
  const trv_timespec stamp = not_after(now, s.returned) ? just_after(s.returned) : now;
  s.returned = stamp;
  *ts = stamp;
}
