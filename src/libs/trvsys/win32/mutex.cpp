// Named system mutexes; the process identifier in the name keeps each one private.
#include <windows.h>

#include <cstdlib>

#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/threads.h"
#include "trv/win32/wide_text.h"

// Keeps a system mutex handle in each trv_mutex: create stores it, acquire and release work on it,
// and destroy closes and clears it. Acquire and release do nothing on a null handle, while a
// failure on a real one ends the process. Create and destroy report FAIL instead.
int trv_lock_create(trv_mutex* mutex, const char* base_name) {
  const std::wstring name = utf8_to_wide(trv_mutex_name(base_name).c_str());
  // FALSE creates the mutex unowned. If the name already exists in the process, the system returns
  // a handle to that same object, so separate locks need different base names.
  HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
  if (handle == nullptr) {
    trv_print_error("error on mutex creating: %s", last_system_error_text().c_str());
    return FAIL;
  }
  mutex->handle = handle;
  return SUCCEED;
}

void trv_lock_acquire(const char* file, int line, trv_mutex* mutex) {
  if (mutex->handle == nullptr) return;
  switch (WaitForSingleObject(static_cast<HANDLE>(mutex->handle), INFINITE)) {
    case WAIT_OBJECT_0:
      return;
    case WAIT_ABANDONED:  // its owner ended while holding it: the guarded state is suspect
      TRV_IMPOSSIBLE_EXIT();
    default:
      trv_print_error("[file:'%s',line:%d] lock failed: %s", file, line, last_system_error_text().c_str());
      exit(EXIT_FAILURE);
  }
}

void trv_lock_release(const char* file, int line, trv_mutex* mutex) {
  if (mutex->handle == nullptr) return;
  if (!ReleaseMutex(static_cast<HANDLE>(mutex->handle))) {
    trv_print_error("[file:'%s',line:%d] unlock failed: %s", file, line, last_system_error_text().c_str());
    exit(EXIT_FAILURE);
  }
}

int trv_lock_destroy(trv_mutex* mutex) {
  if (mutex->handle == nullptr) return SUCCEED;
  // When closing fails the handle stays set, so the lock still counts as existing.
  if (!CloseHandle(static_cast<HANDLE>(mutex->handle))) {
    trv_print_error("error on mutex destroying: %s", last_system_error_text().c_str());
    return FAIL;
  }
  mutex->handle = nullptr;
  return SUCCEED;
}
