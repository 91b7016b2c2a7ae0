// File systems of Linux: sizes from statvfs, the mounted file systems from
// /proc/self/mounts (mount points are decoded from the kernel's octal escapes).
#include <mntent.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "trv/fs_items.h"

namespace {

// The file system type is tested before the device, so a network mount is remote whatever its
// source is called; proc, which has no /dev/ source, ends as DRIVE_TYPE_UNKNOWN.
unsigned drive_type_of(const char* device, const char* type) {
  if (strcmp(type, "tmpfs") == 0) return DRIVE_TYPE_RAMDISK;
  if (strcmp(type, "nfs") == 0 || strcmp(type, "nfs4") == 0 || strcmp(type, "cifs") == 0 ||
      strcmp(type, "smb3") == 0) {
    return DRIVE_TYPE_REMOTE;
  }
  if (strncmp(device, "/dev/", 5) == 0) return DRIVE_TYPE_FIXED;
  return DRIVE_TYPE_UNKNOWN;
}

class linux_fs_source final : public fs_source {
 public:
  bool read_space(const char* name, fs_space& space) override {
    struct statvfs info;
    if (statvfs(name, &info) != 0) return false;
    // f_blocks counts units of f_frsize, not f_bsize. The cast comes before the product so that it
    // is computed in 64 bits: 1048576 blocks of 4096 bytes are 4294967296, one more than 32 bits
    // hold.
    space.total = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    // f_bavail leaves out the blocks reserved for the superuser.
    space.free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    return true;
  }

  fs_list_failure list_mounts(std::vector<fs_mount>& mounts) override {
    std::unique_ptr<FILE, int (*)(FILE*)> table(setmntent("/proc/self/mounts", "r"), endmntent);
    if (!table) return fs_list_failure::no_list;
    mntent entry;
    char buffer[4096];
    // The strings of entry point into buffer, which the next call overwrites, so no pointer to
    // them may outlive its round.
    while (getmntent_r(table.get(), &entry, buffer, sizeof(buffer)) != nullptr) {
      fs_mount mount;
      mount.root = entry.mnt_dir;
      mount.type = entry.mnt_type;
      mount.drive_type = drive_type_of(entry.mnt_fsname, entry.mnt_type);
      mounts.push_back(std::move(mount));
    }
    return fs_list_failure::none;
  }
};

}  // namespace

fs_source& system_fs_source() {
  static linux_fs_source source;
  return source;
}
