// Time stamps of values: seconds and nanoseconds that never repeat within a process,
// so that values taken within one clock tick keep their order.
#pragma once

struct trv_timespec {
  int sec = 0;  // seconds since the epoch
  int ns = 0;   // 0 to 999999999
};

// The current time. A call that would give exactly the time stamp of the previous
// distinct one gets its nanoseconds raised by a repeat counter (1, 2, ...) instead.
// Safe to call from any thread.
void trv_time_ns(trv_timespec* ts);
