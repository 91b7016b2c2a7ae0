// The log readers' file access on Linux: POSIX descriptors, device and inode
// numbers, and the file-system type of the mount that holds a path.
#include "active/log_file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/error_text.h"

namespace {

void fill_status(const struct stat& st, log_file_status& status) {
  status.is_regular = S_ISREG(st.st_mode);
  status.is_directory = S_ISDIR(st.st_mode);
  status.size = static_cast<uint64_t>(st.st_size);
  status.mtime = static_cast<int>(st.st_mtime);
  // The inode change time moves on every write, truncation and rename, and no one can
  // set it back: with the inode it tells an unchanged file.
  status.change_stamp =
      static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_ctim.tv_nsec);
  status.device = static_cast<uint64_t>(st.st_dev);
  status.inode = static_cast<uint64_t>(st.st_ino);
}

struct mount_entry {
  dev_t device;
  std::string dir;
  std::string type;
};

// The mount table, read again when it is a second old: every log item asks for the
// file system of its files at every check, and a thousand items would otherwise read
// and parse the table a thousand times a second. Called with the lock held.
const std::vector<mount_entry>& fresh_mount_table() {
  static auto* table = new std::vector<mount_entry>;  // never destroyed: threads may outlive exit
  static std::chrono::steady_clock::time_point read_at;
  const auto now = std::chrono::steady_clock::now();
  if (!table->empty() && now - read_at < std::chrono::seconds(1)) return *table;
  table->clear();
  FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return *table;
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the device, the
  // mount point, and after the separator the type.
  char line[4096];
  while (std::fgets(line, sizeof(line), mounts) != nullptr) {
    unsigned major_number = 0, minor_number = 0;
    char dir[1024];
    if (std::sscanf(line, "%*s %*s %u:%u %*s %1023s", &major_number, &minor_number, dir) != 3) continue;
    const char* separator = std::strstr(line, " - ");
    char fstype[256];
    if (separator == nullptr || std::sscanf(separator + 3, "%255s", fstype) != 1) continue;
    table->push_back({makedev(major_number, minor_number), dir, fstype});
  }
  std::fclose(mounts);
  read_at = now;
  return *table;
}

std::mutex& mount_table_lock() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// The type of the mounts of a device, when they agree on one (bind mounts of one file
// system do; a device of its own per subvolume matches no mount at all).
bool mount_type_of_device(dev_t device, std::string& type) {
  std::lock_guard<std::mutex> lock(mount_table_lock());
  bool found = false;
  for (const mount_entry& mount : fresh_mount_table()) {
    if (mount.device != device) continue;
    if (found && mount.type != type) return false;
    type = mount.type;
    found = true;
  }
  return found;
}

// The type of the mount whose mount point is the longest prefix of `path`.
bool mount_type_of(const std::string& path, std::string& type) {
  std::lock_guard<std::mutex> lock(mount_table_lock());
  size_t best = 0;
  for (const mount_entry& mount : fresh_mount_table()) {
    const size_t length = mount.dir.size();
    const bool covers = path.compare(0, length, mount.dir) == 0 &&
                        (length == 1 || path.size() == length || path[length] == '/');
    if (covers && length >= best) {
      best = length;
      type = mount.type;
    }
  }
  return best > 0;
}

}  // namespace

int log_file_stat(const char* path, log_file_status& status, std::string& error) {
  struct stat st;
  if (stat(path, &st) != 0) {
    error = c_error_text(errno);
    return FAIL;
  }
  fill_status(st, status);
  return SUCCEED;
}

char log_path_separator() { return '/'; }

int log_list_directory(const char* path, std::vector<std::string>& names, std::string& error) {
  DIR* dir = opendir(path);
  if (dir == nullptr) {
    error = c_error_text(errno);
    return FAIL;
  }
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return SUCCEED;
}

int log_file_system_name(const char* path, std::string& name, std::string& error) {
  // The device of the path names its mount without resolving every component.
  struct stat st;
  if (stat(path, &st) != 0) {
    error = trv_format("Cannot obtain volume mount point for file \"%s\": %s", path, c_error_text(errno).c_str());
    return FAIL;
  }
  if (mount_type_of_device(st.st_dev, name)) return SUCCEED;
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) {
    error = trv_format("Cannot obtain volume mount point for file \"%s\": %s", path, c_error_text(errno).c_str());
    return FAIL;
  }
  // In a chroot whose root is not a mount point, no mount the process can see covers
  // the path. The name only tells whether file identities can be trusted, and no
  // Linux file system is among those, so such a path is on an unnamed one.
  if (!mount_type_of(resolved, name)) name = "unknown";
  return SUCCEED;
}

bool log_file_id_128_available() { return false; }

log_file::~log_file() {
  std::string ignored;
  close(ignored);
}

int log_file::open(const char* path, std::string& error) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = c_error_text(errno);
    return FAIL;
  }
  handle_ = fd;
  return SUCCEED;
}

int log_file::status(log_file_status& status, std::string& error) {
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) {
    error = c_error_text(errno);
    return FAIL;
  }
  fill_status(st, status);
  return SUCCEED;
}

int64_t log_file::read(char* buffer, size_t size, std::string& error) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) break;
  }
  error = c_error_text(errno);
  return -1;
}

int log_file::seek(uint64_t position, std::string& error) {
  if (lseek(static_cast<int>(handle_), static_cast<off_t>(position), SEEK_SET) < 0) {
    error = c_error_text(errno);
    return FAIL;
  }
  return SUCCEED;
}

int log_file::tell(uint64_t& position, std::string& error) {
  const off_t at = lseek(static_cast<int>(handle_), 0, SEEK_CUR);
  if (at < 0) {
    error = c_error_text(errno);
    return FAIL;
  }
  position = static_cast<uint64_t>(at);
  return SUCCEED;
}

int log_file::identity(bool, uint64_t& dev, uint64_t& ino_lo, uint64_t& ino_hi, std::string& error) {
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) {
    error = c_error_text(errno);
    return FAIL;
  }
  dev = static_cast<uint64_t>(st.st_dev);
  ino_lo = static_cast<uint64_t>(st.st_ino);
  ino_hi = 0;
  return SUCCEED;
}

int log_file::close(std::string& error) {
  if (handle_ == kClosed) return SUCCEED;
  const int fd = static_cast<int>(handle_);
  handle_ = kClosed;
  if (::close(fd) != 0) {
    error = c_error_text(errno);
    return FAIL;
  }
  return SUCCEED;
}
