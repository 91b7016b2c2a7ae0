// Time stamps of values: seconds and nanoseconds that never repeat within a process,
// so that values taken within one clock tick keep their order.
#pragma once

struct trv_timespec {
  int sec = 0;  // seconds since the epoch
  int ns = 0;   // 0 to 999999999
};

// The current time. A call whose reading repeats the previous one (same clock tick)
// gets the last stamp's nanoseconds plus 1, 2, ... instead, so that stamps are
// distinct and never go back. Safe to call from any thread.
void trv_time_ns(trv_timespec* ts);
