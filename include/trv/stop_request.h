// A process-wide request to stop. Waits that can last long (connects and transfers
// with their time-outs, commands, log reads) watch it, so that a stopping program
// does not sit out their time-outs before it can end.
#pragma once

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
