/*
 * Wraps the Linux calls for thread and process ids and for ignoring SIGPIPE.
 */
#include <csignal>

#include <sys/syscall.h>
#include <unistd.h>

#include "trv/platform.h"

long trv_thread_id() { return static_cast<long>(syscall(SYS_gettid)); }

unsigned long trv_process_id() { return static_cast<unsigned long>(getpid()); }

// Writing to a closed pipe then fails with EPIPE instead of ending the process.
void trv_ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }
