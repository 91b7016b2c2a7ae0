// SIGINT and SIGTERM are blocked in every thread and taken by one thread that
// waits for them, so that the stop runs as ordinary code, not in a signal handler.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "stop_signals.h"

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void hold_stop_signals() {
  // Threads inherit the mask of the thread that starts them.
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void install_stop_signal_handler(void (*on_stop)()) {
  hold_stop_signals();
  std::thread([on_stop] {
    const sigset_t set = stop_signal_set();
    int signal_number = 0;
    sigwait(&set, &signal_number);
    on_stop();
  }).detach();
}
