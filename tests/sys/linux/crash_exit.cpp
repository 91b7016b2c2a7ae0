/*
 * Accepts only death by SIGSEGV or SIGBUS; a normal exit gives false.
 */
#include <sys/wait.h>

#include <csignal>

#include "../crash_exit.h"

bool ended_by_memory_fault(int status) {
  return WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS);
}
