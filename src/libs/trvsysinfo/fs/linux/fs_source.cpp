// File systems of Linux: sizes from statvfs, the mounted file systems from
// /proc/self/mounts (mount points are decoded from the kernel's octal escapes),
// each mount point once.
#include <mntent.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "item_tables.h"
#include "trv/fs_items.h"
#include "trv/linux/mount_table.h"

namespace {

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
    space.total = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    space.free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    return true;
  }

  fs_list_failure list_mounts(std::vector<fs_mount>& mounts) override {
    return read_mount_table("/proc/self/mounts", mounts);
  }
};

}  // namespace

fs_list_failure read_mount_table(const char* path, std::vector<fs_mount>& mounts) {
  std::unique_ptr<FILE, int (*)(FILE*)> table(setmntent(path, "r"), endmntent);
  if (!table) return fs_list_failure::no_list;
  std::vector<fs_mount> entries;
  mntent entry;
  char buffer[4096];
  while (getmntent_r(table.get(), &entry, buffer, sizeof(buffer)) != nullptr) {
    fs_mount mount;
    mount.root = entry.mnt_dir;
    mount.type = entry.mnt_type;
    mount.drive_type = drive_type_of(entry.mnt_fsname, entry.mnt_type);
    entries.push_back(std::move(mount));
  }

  // The table lists mounts in the order they were made, so a later entry for the
  // same mount point hides the earlier ones (/dev/pts, /dev/shm in containers).
  std::unordered_set<std::string> seen;
  std::vector<fs_mount> visible_last_first;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (seen.insert(it->root).second) visible_last_first.push_back(std::move(*it));
  }
  mounts.insert(mounts.end(), std::make_move_iterator(visible_last_first.rbegin()),
                std::make_move_iterator(visible_last_first.rend()));
  return fs_list_failure::none;
}

fs_source& system_fs_source() {
  static linux_fs_source source;
  return source;
}

// The root file system is on every host.
const char kFsSizeTestParam[] = "/,free";
