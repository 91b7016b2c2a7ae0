/*
 * Windows runtime versions of the helpers; binary mode keeps CR LF pairs and file positions
 * unchanged.
 */
#include <fcntl.h>
#include <io.h>

#include "test_file.h"

int open_for_reading(const std::filesystem::path& path) { return _wopen(path.c_str(), _O_RDONLY | _O_BINARY); }

void close_descriptor(int fd) { _close(fd); }

int64_t descriptor_position(int fd) { return _lseeki64(fd, 0, SEEK_CUR); }
