// Worker threads and the process-private named mutexes that guard shared state.
#pragma once

#include <string>

struct thread_args;
using thread_entry = unsigned (*)(thread_args* args);

// What a worker thread receives: its numbers, its role and its own argument.
struct thread_args {
  int thread_number = 0;         // 1-based among all worker threads
  int role_number = 0;           // 1-based within its role
  unsigned char thread_role = 0;  // 21 collector, 22 listener, 23 active checks
  void* args = nullptr;
  thread_entry entry = nullptr;
};

// A started thread; nullptr when the start failed.
struct thread_handle;
using trv_thread = thread_handle*;

// Starts `entry(args)` on a new thread; logs "failed to create a thread: %s" and
// returns nullptr when the system refuses.
trv_thread trv_start_thread(thread_entry entry, thread_args* args);

// Waits for the thread's end without limit, frees the handle and returns the
// thread's exit code (0 after a failure message).
int trv_join_thread(trv_thread thread);

// Waits until any of the threads ends and returns its index, or -1 on failure.
// Empty slots are skipped.
int trv_wait_for_any_thread(trv_thread* threads, int count);

// Waits up to `milliseconds` for every started thread to end; true when all have
// ended (or none was started).
bool trv_wait_for_all_threads(trv_thread* threads, int count, int milliseconds);

// Sleeps up to `seconds`, returning early when an end request reaches this thread.
void trv_sleep_alertable(int seconds);
// The same in milliseconds.
void trv_sleep_alertable_ms(int milliseconds);

// Wakes the thread from its alertable sleep; its loop then sees the stop flag.
void trv_queue_end_request(trv_thread thread);

// A mutex record with no handle is a valid lock that does nothing.
struct trv_mutex {
  void* handle = nullptr;
};

constexpr const char* TRV_MUTEX_LOG = "TRV_MUTEX_LOG";
constexpr const char* TRV_MUTEX_PERFSTAT = "TRV_MUTEX_PERFSTAT";

// "<base>_PID_<process id in lower-case hexadecimal>": names private to this process.
std::string trv_mutex_name(const char* base_name);

int trv_lock_create(trv_mutex* mutex, const char* base_name);
// A lock that fails ends the process, so these return only with success.
void trv_lock_acquire(const char* file, int line, trv_mutex* mutex);
void trv_lock_release(const char* file, int line, trv_mutex* mutex);
int trv_lock_destroy(trv_mutex* mutex);

#define TRV_LOCK(mutex) trv_lock_acquire(__FILE__, __LINE__, mutex)
#define TRV_UNLOCK(mutex) trv_lock_release(__FILE__, __LINE__, mutex)
