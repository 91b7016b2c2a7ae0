// The stop request and the wakers of the waits that watch it.
#include "trv/stop_request.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

std::atomic<bool> g_stop_requested{false};

// Never destroyed: a worker thread may still leave its wait while the process exits.
std::mutex& g_wakers_mutex = *new std::mutex;
std::vector<std::function<void()>*>& g_wake_calls = *new std::vector<std::function<void()>*>;

}  // namespace

void trv_request_stop() {
  std::lock_guard<std::mutex> lock(g_wakers_mutex);
  if (g_stop_requested.exchange(true)) return;
  for (std::function<void()>* wake : g_wake_calls) (*wake)();
}

bool trv_stop_requested() { return g_stop_requested.load(std::memory_order_relaxed); }

trv_stop_waker::trv_stop_waker(std::function<void()> wake) : wake_(std::move(wake)) {
  std::lock_guard<std::mutex> lock(g_wakers_mutex);
  if (g_stop_requested) {
    wake_();
    return;
  }
  g_wake_calls.push_back(&wake_);
}

trv_stop_waker::~trv_stop_waker() {
  std::lock_guard<std::mutex> lock(g_wakers_mutex);
  if (const auto it = std::find(g_wake_calls.begin(), g_wake_calls.end(), &wake_); it != g_wake_calls.end()) {
    g_wake_calls.erase(it);
  }
}

void trv_clear_stop_request() {
  std::lock_guard<std::mutex> lock(g_wakers_mutex);
  g_stop_requested = false;
}
