// A process-wide request to stop. Waits that can last long (connects and transfers
// with their time-outs, commands, log reads) watch it, so that a stopping program
// does not sit out their time-outs before it can end.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

// Marks the process as stopping and calls every registered waker once. Later
// calls change nothing.
void trv_request_stop();

// True once trv_request_stop() was called.
bool trv_stop_requested();

// While it exists, `wake` is called once when the stop is requested (at once when
// it already was). The call is made under a lock that the destructor also takes, so
// whatever `wake` touches (a socket, a process) stays valid while it runs.
class trv_stop_waker {
 public:
  explicit trv_stop_waker(std::function<void()> wake);
  ~trv_stop_waker();
  trv_stop_waker(const trv_stop_waker&) = delete;
  trv_stop_waker& operator=(const trv_stop_waker&) = delete;

 private:
  std::function<void()> wake_;
};

// Forgets the stop request; for tests that request it and go on.
void trv_clear_stop_request();

// How long a wait that cannot be woken by a waker runs before it looks at the
// stop request again.
constexpr int TRV_STOP_CHECK_MS = 200;

// How a wait watching the stop request ended.
enum class trv_wait_end { ready, timed_out, stopped, failed };

// Waits in slices of at most TRV_STOP_CHECK_MS, looking at the stop request between
// them. `wait(ms)` waits up to ms milliseconds for the awaited event and returns
// more than 0 when it came, 0 when not yet and less than 0 when the wait failed.
// `until` is rounded up to whole milliseconds, so the wait never ends before it: a
// caller that then checks its own time-out finds it passed. time_point::max() means
// no limit.
template <typename Wait>
trv_wait_end trv_wait_watching_stop(std::chrono::steady_clock::time_point until, Wait wait) {
  for (;;) {
    if (trv_stop_requested()) return trv_wait_end::stopped;
    long long slice = TRV_STOP_CHECK_MS;
    if (until != std::chrono::steady_clock::time_point::max()) {
      const auto left = until - std::chrono::steady_clock::now();
      slice = std::min<long long>(slice, std::chrono::ceil<std::chrono::milliseconds>(left).count());
      if (slice <= 0) return trv_wait_end::timed_out;
    }
    const int ready = wait(static_cast<int>(slice));
    if (ready < 0) return trv_wait_end::failed;
    if (ready > 0) return trv_wait_end::ready;
  }
}

// The end of a wait that begins now and lasts `timeout_sec` seconds (0: no limit).
inline std::chrono::steady_clock::time_point trv_wait_limit(int timeout_sec) {
  return timeout_sec > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec)
                         : std::chrono::steady_clock::time_point::max();
}
