/*
 * POSIX descriptor calls behind the test file helpers; opening and seeking report failure as -1.
 */
#include <fcntl.h>
#include <unistd.h>

#include "test_file.h"

int open_for_reading(const std::filesystem::path& path) { return open(path.c_str(), O_RDONLY); }

void close_descriptor(int fd) { close(fd); }

int64_t descriptor_position(int fd) { return lseek(fd, 0, SEEK_CUR); }
