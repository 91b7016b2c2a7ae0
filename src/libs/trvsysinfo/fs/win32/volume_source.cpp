// File systems of Windows: disk space of a path and the logical drives with their
// file system names and drive types.
#include <windows.h>

#include <string>
#include <vector>

#include "item_tables.h"
#include "trv/fs_items.h"
#include "trv/win32/wide_text.h"

namespace {

class volume_source final : public fs_source {
 public:
  bool read_space(const char* name, fs_space& space) override {
    ULARGE_INTEGER free_to_caller;
    ULARGE_INTEGER total_to_caller;
    if (!GetDiskFreeSpaceExW(utf8_to_wide(name).c_str(), &free_to_caller, &total_to_caller, nullptr)) return false;
    space.total = total_to_caller.QuadPart;
    space.free = free_to_caller.QuadPart;
    return true;
  }

  fs_list_failure list_mounts(std::vector<fs_mount>& mounts) override {
    const DWORD length = GetLogicalDriveStringsW(0, nullptr);
    if (length == 0) return fs_list_failure::no_buffer_size;
    std::vector<wchar_t> roots(length + 1, L'\0');
    if (GetLogicalDriveStringsW(length, roots.data()) == 0) return fs_list_failure::no_list;

    // Roots follow one another, each ended by a zero; an empty one ends the list.
    for (const wchar_t* root = roots.data(); *root != L'\0'; root += wcslen(root) + 1) {
      fs_mount mount;
      mount.root = wide_to_utf8(root);
      wchar_t file_system[MAX_PATH + 1];
      if (GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, file_system, MAX_PATH + 1)) {
        mount.type = wide_to_utf8(file_system);
      }
      mount.drive_type = GetDriveTypeW(root);
      mounts.push_back(std::move(mount));
    }
    return fs_list_failure::none;
  }
};

}  // namespace

fs_source& system_fs_source() {
  static volume_source source;
  return source;
}

// The system drive is on every host.
const char kFsSizeTestParam[] = "c:,free";
