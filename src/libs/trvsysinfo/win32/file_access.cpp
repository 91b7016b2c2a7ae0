// File access of the file items: C runtime descriptors opened through the UTF-16
// form of the path, so that any Windows path works.
//
// A read from a pipe waits only while the pipe has nothing to give and the time
// limit allows; disk files are read directly.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>

#include "common/file_access.h"
#include "trv/win32/wide_text.h"

namespace {

void fill_status(const struct _stat64& st, file_status& status) {
  status.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  status.access_time = st.st_atime;
  status.modify_time = st.st_mtime;
  status.change_time = st.st_ctime;
  status.is_directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
  status.is_regular = (st.st_mode & _S_IFMT) == _S_IFREG;
}

int path_status(const char* path, file_status& status) {
  const std::wstring wide = utf8_to_wide(path);
  struct _stat64 st;
  if (_wstat64(wide.c_str(), &st) != 0) return errno;
  fill_status(st, status);
  return 0;
}

int descriptor_status(int fd, file_status& status) {
  struct _stat64 st;
  if (_fstat64(fd, &st) != 0) return errno;
  fill_status(st, status);
  return 0;
}

int open_read_only(const char* path, int& error) {
  const std::wstring wide = utf8_to_wide(path);
  const int fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) error = errno;
  return fd;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Waits until the pipe holds data or its writer has gone: 1 ready, 0 time out,
// FILE_READ_ERROR.
int wait_for_pipe(HANDLE pipe, double seconds) {
  const double deadline = monotonic_seconds() + seconds;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      // A closed writer end reads as the end of the file.
      return GetLastError() == ERROR_BROKEN_PIPE ? 1 : FILE_READ_ERROR;
    }
    if (available > 0) return 1;
    if (monotonic_seconds() >= deadline) return 0;
    Sleep(10);
  }
}

int read_within(int fd, char* buffer, size_t size, double seconds) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return FILE_READ_ERROR;
  if (GetFileType(handle) == FILE_TYPE_PIPE) {
    const int ready = wait_for_pipe(handle, seconds);
    if (ready == 0) return FILE_READ_TIMED_OUT;
    if (ready < 0) return ready;
  }
  const int n = _read(fd, buffer, static_cast<unsigned>(std::min<size_t>(size, INT_MAX)));
  return n < 0 ? FILE_READ_ERROR : n;
}

void close_descriptor(int fd) { _close(fd); }

constexpr file_access kSystemFiles = {path_status,    descriptor_status, open_read_only,
                                      read_within,    close_descriptor,  monotonic_seconds};

}  // namespace

const file_access& system_file_access() { return kSystemFiles; }
