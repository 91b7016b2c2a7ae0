// File access of the file items: POSIX descriptors.
//
// Files are opened with O_NONBLOCK so that neither opening a FIFO without a
// writer nor reading one that stays silent can hold the thread past its time
// limit; regular files ignore the flag.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "common/file_access.h"

namespace {

void fill_status(const struct stat& st, file_status& status) {
  status.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  status.access_time = st.st_atime;
  status.modify_time = st.st_mtime;
  status.change_time = st.st_ctime;
  status.is_directory = S_ISDIR(st.st_mode);
  status.is_regular = S_ISREG(st.st_mode);
}

int path_status(const char* path, file_status& status) {
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  fill_status(st, status);
  return 0;
}

int descriptor_status(int fd, file_status& status) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  fill_status(st, status);
  return 0;
}

int open_read_only(const char* path, int& error) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) error = errno;
  return fd;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int read_within(int fd, char* buffer, size_t size, double seconds) {
  const double deadline = monotonic_seconds() + seconds;
  for (;;) {
    const ssize_t n = read(fd, buffer, size > INT_MAX ? INT_MAX : size);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FILE_READ_ERROR;

    // Nothing to read yet (a FIFO or a device): wait for data until the deadline.
    const double left = deadline - monotonic_seconds();
    if (left <= 0) return FILE_READ_TIMED_OUT;
    pollfd wait_for{fd, POLLIN, 0};
    const int rc = poll(&wait_for, 1, static_cast<int>(std::ceil(std::min(left, 3600.0) * 1000)));
    if (rc == 0) return FILE_READ_TIMED_OUT;
    if (rc < 0 && errno != EINTR) return FILE_READ_ERROR;
  }
}

void close_descriptor(int fd) { close(fd); }

constexpr file_access kSystemFiles = {path_status,    descriptor_status, open_read_only,
                                      read_within,    close_descriptor,  monotonic_seconds};

}  // namespace

const file_access& system_file_access() { return kSystemFiles; }
