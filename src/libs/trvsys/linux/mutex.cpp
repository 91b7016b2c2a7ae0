// Process-private recursive mutexes. The name only matters on Windows, where the
// lock is a named system object; here a mutex is private to the process anyway.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>

#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/log.h"
#include "trv/threads.h"

// Backs each trv_mutex with a heap-allocated pthread mutex whose pointer sits in the handle field.
// A successful create fills the handle, acquire and release cast it back, and destroy frees the
// mutex and clears the field. Acquire and release return silently on a null handle, so callers run
// unguarded until create has succeeded.
int trv_lock_create(trv_mutex* mutex, const char* base_name) {
  trv_mutex_name(base_name);  // the same length check as on Windows
  auto* native = new pthread_mutex_t;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // With the recursive type a thread may lock again what it already holds, but must release it as
  // many times; a default mutex could deadlock there.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(native, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (rc != 0) {
    trv_print_error("error on mutex creating: %s", c_error_text(rc).c_str());
    delete native;
    return FAIL;
  }
  mutex->handle = native;
  return SUCCEED;
}

void trv_lock_acquire(const char* file, int line, trv_mutex* mutex) {
  if (mutex->handle == nullptr) return;
  if (const int rc = pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex->handle)); rc != 0) {
    trv_print_error("[file:'%s',line:%d] lock failed: %s", file, line, c_error_text(rc).c_str());
    exit(EXIT_FAILURE);
  }
}

void trv_lock_release(const char* file, int line, trv_mutex* mutex) {
  if (mutex->handle == nullptr) return;
  // Unlocking from a thread that does not own a recursive mutex gives an error, which ends the
  // process here.
  if (const int rc = pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex->handle)); rc != 0) {
    trv_print_error("[file:'%s',line:%d] unlock failed: %s", file, line, c_error_text(rc).c_str());
    exit(EXIT_FAILURE);
  }
}

int trv_lock_destroy(trv_mutex* mutex) {
  // A null handle counts as success, so a second destroy does nothing.
  if (mutex->handle == nullptr) return SUCCEED;
  auto* native = static_cast<pthread_mutex_t*>(mutex->handle);
  if (const int rc = pthread_mutex_destroy(native); rc != 0) {
    trv_print_error("error on mutex destroying: %s", c_error_text(rc).c_str());
    return FAIL;
  }
  delete native;
  mutex->handle = nullptr;
  return SUCCEED;
}
