// How the file items reach files and the clock: the operating system's calls in
// the platform folders, or fakes in tests.
#pragma once

#include <cstddef>
#include <cstdint>

// The status of a file as the file items use it. Times are seconds since the epoch.
struct file_status {
  uint64_t size = 0;
  int64_t access_time = 0;
  int64_t modify_time = 0;
  int64_t change_time = 0;  // on Windows the creation time
  bool is_directory = false;
  bool is_regular = false;
};

// Results of file_access::read besides a byte count.
constexpr int FILE_READ_ERROR = -1;
constexpr int FILE_READ_TIMED_OUT = -2;

struct file_access {
  // The status of a UTF-8 path: 0, or the C library error number of the failure.
  int (*status)(const char* path, file_status& status);
  // The status of an open descriptor: 0 or an error number.
  int (*status_of_open)(int fd, file_status& status);
  // Opens a UTF-8 path read-only in binary mode without waiting for a writer (a
  // FIFO, a pipe): the descriptor, or -1 with the error number in `error`.
  int (*open)(const char* path, int& error);
  // Reads up to size bytes, waiting at most `seconds` for data that is not there
  // yet: the byte count, 0 at the end, FILE_READ_ERROR or FILE_READ_TIMED_OUT.
  int (*read)(int fd, char* buffer, size_t size, double seconds);
  void (*close)(int fd);
  // A monotonic clock in seconds.
  double (*now)();
};

// The operating system's files and clock.
const file_access& system_file_access();
