// Threads on Windows: alertable sleeps end when a procedure call is queued to the thread.
#include <windows.h>
#include <process.h>

#include <vector>

#include "trv/common.h"
#include "trv/crash_report.h"
#include "trv/error_text.h"
#include "trv/log.h"
#include "trv/threads.h"

// Starts, joins and waits for threads through a heap record that holds the system handle, the
// entry function and its arguments. trv_start_thread allocates the record, the new thread reads
// it, and a fully successful trv_join_thread closes the handle and deletes it, so the pointer must
// not be used after that.
struct thread_handle {
  HANDLE handle = nullptr;
  thread_entry entry = nullptr;
  thread_args* args = nullptr;
};

namespace {

unsigned __stdcall thread_main(void* raw) {
  auto* thread = static_cast<thread_handle*>(raw);
  // The guard is set up on the new thread itself, around the entry function.
  trv_crash_guard_begin();
  const unsigned code = thread->entry(thread->args);
  trv_crash_guard_end();
  return code;
}

// The body is empty because delivering the call is what ends the sleep.
void CALLBACK end_request_routine(ULONG_PTR) {}

}  // namespace

trv_thread trv_start_thread(thread_entry entry, thread_args* args) {
  if (args != nullptr) args->entry = entry;
  auto* thread = new thread_handle;
  thread->entry = entry;
  thread->args = args;
  const uintptr_t handle = _beginthreadex(nullptr, 0, thread_main, thread, 0, nullptr);
  if (handle == 0) {
    write_log(LEVEL_CRITICAL, "failed to create a thread: %s", last_system_error_text().c_str());
    delete thread;
    return nullptr;
  }
  // The new thread may already be running here; it reads only entry and args, which were set
  // before the start.
  thread->handle = reinterpret_cast<HANDLE>(handle);
  return thread;
}

int trv_join_thread(trv_thread thread) {
  if (thread == nullptr) return 0;
  if (WaitForSingleObject(thread->handle, INFINITE) == WAIT_FAILED) {
    trv_print_error("Error on thread waiting. [%s]", last_system_error_text().c_str());
    return 0;
  }
  DWORD code = 0;
  if (!GetExitCodeThread(thread->handle, &code)) {
    trv_print_error("Error on thread exit code receiving. [%s]", last_system_error_text().c_str());
    return 0;
  }
  if (!CloseHandle(thread->handle)) {
    trv_print_error("Error on thread closing. [%s]", last_system_error_text().c_str());
    return 0;
  }
  delete thread;
  return static_cast<int>(code);
}

int trv_wait_for_any_thread(trv_thread* threads, int count) {
  std::vector<HANDLE> handles;
  std::vector<int> indexes;
  for (int i = 0; i < count; ++i) {
    if (threads[i] == nullptr) continue;
    handles.push_back(threads[i]->handle);
    indexes.push_back(i);
  }
  // The system rejects a wait on zero handles, so this case is answered first.
  if (handles.empty()) return -1;
  const DWORD rc = WaitForMultipleObjectsEx(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE, FALSE);
  // Null slots are skipped, so the position is mapped back: with slots {null, A, null, B}, B
  // ending gives position 1 and the result 3.
  if (rc >= WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + handles.size()) return indexes[rc - WAIT_OBJECT_0];
  return -1;
}

bool trv_wait_for_all_threads(trv_thread* threads, int count, int milliseconds) {
  std::vector<HANDLE> handles;
  for (int i = 0; i < count; ++i) {
    if (threads[i] != nullptr) handles.push_back(threads[i]->handle);
  }
  if (handles.empty()) return true;
  const DWORD rc = WaitForMultipleObjectsEx(static_cast<DWORD>(handles.size()), handles.data(), TRUE,
                                            static_cast<DWORD>(milliseconds), FALSE);
  // With three handles success is 0 to 2; a time-out is 258 and gives false.
  return rc < WAIT_OBJECT_0 + handles.size();
}

void trv_sleep_alertable(int seconds) { trv_sleep_alertable_ms(seconds * 1000); }

void trv_sleep_alertable_ms(int milliseconds) { SleepEx(static_cast<DWORD>(milliseconds), TRUE); }

// A request queued while the thread is not in an alertable wait stays pending and ends its next
// alertable sleep at once.
void trv_queue_end_request(trv_thread thread) {
  if (thread != nullptr) QueueUserAPC(end_request_routine, thread->handle, 0);
}
