// File access of the line reader: C runtime descriptors.
#include <io.h>

#include <climits>
#include <cstdio>

#include "encoding/platform_text.h"

int64_t text_file_position(int fd) { return _lseeki64(fd, 0, SEEK_CUR); }

bool text_file_set_position(int fd, int64_t position) { return _lseeki64(fd, position, SEEK_SET) == position; }

int text_file_read(int fd, char* buffer, size_t size) {
  return _read(fd, buffer, static_cast<unsigned>(size > INT_MAX ? INT_MAX : size));
}
