// The file system as the log file readers see it: file status, an open file that
// can be read from a position, directory listing, and file identity (volume and file
// index) with the file-system name that decides whether identities can be trusted.
// Each target answers these its own way (win32/ and linux/ sources). Every failure
// hands back the system's text for it; the callers build their messages around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct log_file_status {
  bool is_regular = false;
  bool is_directory = false;
  uint64_t size = 0;
  int mtime = 0;  // seconds since the epoch
  // What tells, without opening the file, that it has not changed since it was last
  // seen: the finest change time the system gives (0 when it gives none) and the
  // identity the status carries (both 0 where the status has none).
  uint64_t change_stamp = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The status of a path. A regular file reported with size 0 is opened and asked
// again, because a directory entry can lag behind a file that is being written.
int log_file_stat(const char* path, log_file_status& status, std::string& error);

// The directory separator of the target: '\\' on Windows, '/' elsewhere.
char log_path_separator();

// The entry names of a directory (without "." and ".."), in the order the system
// gives them. `path` ends with the separator.
int log_list_directory(const char* path, std::vector<std::string>& names, std::string& error);

// The name of the file system that holds `path` ("NTFS", "ReFS", "ext4", ...). The
// error text is the whole message, since two steps can fail.
int log_file_system_name(const char* path, std::string& name, std::string& error);

// True when the 128-bit file identities of the extended file information can be read.
bool log_file_id_128_available();

// An open file, read-only, shared with writers that append, rename or delete it.
class log_file {
 public:
  log_file() = default;
  ~log_file();
  log_file(const log_file&) = delete;
  log_file& operator=(const log_file&) = delete;

  // Opens without waiting: a path that names a FIFO or a device opens at once (and is
  // then refused by its status) instead of blocking until a writer comes.
  int open(const char* path, std::string& error);
  // The status of the open file itself, whatever its path names by now.
  int status(log_file_status& status, std::string& error);
  // Bytes read (0 at the end of the file), or -1.
  int64_t read(char* buffer, size_t size, std::string& error);
  int seek(uint64_t position, std::string& error);
  int tell(uint64_t& position, std::string& error);
  // Volume serial and file index (low and high halves of a 128-bit id when `wide`).
  int identity(bool wide, uint64_t& dev, uint64_t& ino_lo, uint64_t& ino_hi, std::string& error);
  int close(std::string& error);
  bool is_open() const { return handle_ != kClosed; }

 private:
  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;  // a descriptor or a system handle
};
