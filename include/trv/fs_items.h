// File system items (size and discovery) over a source that asks the system. The
// handlers are written once; each platform supplies its source, and tests put a
// stand-in in its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trv/sysinfo.h"

// Space of one file system as seen by the caller (quotas apply).
struct fs_space {
  uint64_t total = 0;
  uint64_t free = 0;
};

// Drive types, numbered as the system numbers them.
constexpr unsigned DRIVE_TYPE_UNKNOWN = 0;
constexpr unsigned DRIVE_TYPE_NO_ROOT_DIR = 1;
constexpr unsigned DRIVE_TYPE_REMOVABLE = 2;
constexpr unsigned DRIVE_TYPE_FIXED = 3;
constexpr unsigned DRIVE_TYPE_REMOTE = 4;
constexpr unsigned DRIVE_TYPE_CDROM = 5;
constexpr unsigned DRIVE_TYPE_RAMDISK = 6;

// One mounted file system: its root path as the system writes it ("C:\\", "/"),
// the file system name when the system could tell it, and the drive type.
struct fs_mount {
  std::string root;
  std::optional<std::string> type;
  unsigned drive_type = DRIVE_TYPE_UNKNOWN;
};

// Why the list of file systems could not be read.
enum class fs_list_failure { none, no_buffer_size, no_list };

// Asks the system. Every call works on the caller's buffers, so one source serves
// all threads; a call may block for as long as the file system does.
class fs_source {
 public:
  virtual ~fs_source() = default;
  virtual bool read_space(const char* name, fs_space& space) = 0;
  virtual fs_list_failure list_mounts(std::vector<fs_mount>& mounts) = 0;
};

// The system's own source (platform code).
fs_source& system_fs_source();
// Puts a stand-in in place of the system's source; nullptr restores it. For tests.
void use_fs_source(fs_source* source);

// The name a root is listed under: "C:\\" becomes "C:"; others stay as they are.
std::string fs_name_of_root(const std::string& root);
// "fixed", "remote", ...; an unknown number is reported as impossible and gives "unknown".
const char* drive_type_name(unsigned drive_type);

// vfs.fs.size runs on a data thread, so that a hung file system costs Timeout only.
int vfs_fs_size(const item_request& request, item_result& result);
int vfs_fs_discovery(const item_request& request, item_result& result);
