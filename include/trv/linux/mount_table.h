// The Linux mount table as the file system items see it.
#pragma once

#include <vector>

#include "trv/fs_items.h"

// Reads a mount table in the format of /proc/self/mounts (mount points with the
// kernel's octal escapes decoded). A mount point that is listed more than once has
// had something mounted over it: it is given once, at the place and with the
// description of its last entry, the mount that is visible there.
fs_list_failure read_mount_table(const char* path, std::vector<fs_mount>& mounts);
