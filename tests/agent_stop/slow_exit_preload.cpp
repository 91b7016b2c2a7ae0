// Loaded into the agent with LD_PRELOAD: makes the end of the process slow. Its exit
// handler sleeps for TRV_SLOW_EXIT_SECONDS and then creates the file named by
// TRV_SLOW_EXIT_MARK, which shows that nothing cut the process's end short.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void slow_end() {
  const char* seconds = getenv("TRV_SLOW_EXIT_SECONDS");
  sleep(seconds != nullptr ? static_cast<unsigned>(atoi(seconds)) : 5U);
  if (const char* mark = getenv("TRV_SLOW_EXIT_MARK"); mark != nullptr) {
    const int fd = open(mark, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) close(fd);
  }
}

// Registered before the program's own handlers, so it runs after all of them.
__attribute__((constructor)) void register_slow_end() { atexit(slow_end); }

}  // namespace
