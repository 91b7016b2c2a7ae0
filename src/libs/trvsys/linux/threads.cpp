// Threads on POSIX. An end request wakes the thread's alertable sleep through a
// condition variable, the counterpart of a queued procedure call on Windows.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "trv/common.h"
#include "trv/crash_report.h"
#include "trv/error_text.h"
#include "trv/log.h"
#include "trv/threads.h"

struct wake_state {
  std::mutex mutex;
  std::condition_variable signal;
  bool end_requested = false;
};

struct thread_handle {
  pthread_t id{};
  std::shared_ptr<wake_state> wake = std::make_shared<wake_state>();
  thread_entry entry = nullptr;
  thread_args* args = nullptr;
  unsigned exit_code = 0;
  bool finished = false;
};

namespace {

// The wake state of the calling thread; threads not started here share one.
thread_local std::shared_ptr<wake_state> t_wake;

// Ended threads are announced to the waits through these. They are never destroyed:
// the process may end while the main thread still waits on them.
std::mutex& g_ended_mutex = *new std::mutex;
std::condition_variable& g_ended_signal = *new std::condition_variable;

void* thread_main(void* raw) {
  auto* handle = static_cast<thread_handle*>(raw);
  t_wake = handle->wake;
  trv_crash_guard_begin();
  const unsigned code = handle->entry(handle->args);
  trv_crash_guard_end();
  std::lock_guard<std::mutex> lock(g_ended_mutex);
  handle->exit_code = code;
  handle->finished = true;
  g_ended_signal.notify_all();
  return nullptr;
}

}  // namespace

trv_thread trv_start_thread(thread_entry entry, thread_args* args) {
  if (args != nullptr) args->entry = entry;
  auto* handle = new thread_handle;
  handle->entry = entry;
  handle->args = args;
  if (const int rc = pthread_create(&handle->id, nullptr, thread_main, handle); rc != 0) {
    write_log(LEVEL_CRITICAL, "failed to create a thread: %s", c_error_text(rc).c_str());
    delete handle;
    return nullptr;
  }
  return handle;
}

int trv_join_thread(trv_thread thread) {
  if (thread == nullptr) return 0;
  if (const int rc = pthread_join(thread->id, nullptr); rc != 0) {
    trv_print_error("Error on thread waiting. [%s]", c_error_text(rc).c_str());
    return 0;
  }
  // Another thread may be looking at the handle in a wait under this lock.
  std::lock_guard<std::mutex> lock(g_ended_mutex);
  const int code = static_cast<int>(thread->exit_code);
  delete thread;
  return code;
}

int trv_wait_for_any_thread(trv_thread* threads, int count) {
  std::unique_lock<std::mutex> lock(g_ended_mutex);
  for (;;) {
    bool any = false;
    for (int i = 0; i < count; ++i) {
      if (threads[i] == nullptr) continue;
      any = true;
      if (threads[i]->finished) return i;
    }
    if (!any) return -1;
    g_ended_signal.wait(lock);
  }
}

bool trv_wait_for_all_threads(trv_thread* threads, int count, int milliseconds) {
  std::unique_lock<std::mutex> lock(g_ended_mutex);
  return g_ended_signal.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
    for (int i = 0; i < count; ++i) {
      if (threads[i] != nullptr && !threads[i]->finished) return false;
    }
    return true;
  });
}

void trv_sleep_alertable(int seconds) { trv_sleep_alertable_ms(seconds * 1000); }

void trv_sleep_alertable_ms(int milliseconds) {
  if (!t_wake) t_wake = std::make_shared<wake_state>();
  std::unique_lock<std::mutex> lock(t_wake->mutex);
  t_wake->signal.wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return t_wake->end_requested; });
}

void trv_queue_end_request(trv_thread thread) {
  if (thread == nullptr) return;
  std::lock_guard<std::mutex> lock(thread->wake->mutex);
  thread->wake->end_requested = true;
  thread->wake->signal.notify_all();
}
