// File access of the line reader: POSIX descriptors.
#include <errno.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "encoding/platform_text.h"

int64_t text_file_position(int fd) { return lseek(fd, 0, SEEK_CUR); }

// Comparing with the requested position also catches the -1 of a failed seek.
bool text_file_set_position(int fd, int64_t position) { return lseek(fd, position, SEEK_SET) == position; }

int text_file_read(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    // The cap makes the count fit the int result; a read interrupted by a signal is repeated, not
    // reported as an error.
    n = read(fd, buffer, size > INT_MAX ? INT_MAX : size);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}
