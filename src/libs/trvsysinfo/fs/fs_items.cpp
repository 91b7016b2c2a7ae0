// Handlers of the file system items. vfs.fs.size asks the file system itself, which
// can hang (a network share that went away), so it runs on a data thread that the
// caller gives up on at Timeout.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "item_tables.h"
#include "trv/common.h"
#include "trv/fs_items.h"
#include "trv/item_pass.h"
#include "trv/json.h"

namespace {

std::atomic<fs_source*> g_stand_in{nullptr};

fs_source& source() {
  fs_source* stand_in = g_stand_in.load();
  return stand_in != nullptr ? *stand_in : system_fs_source();
}

int fail(item_result& result, std::string message) {
  set_result_message(result, std::move(message));
  return SYSINFO_RET_FAIL;
}

int percentage(item_result& result, uint64_t part, uint64_t total) {
  // A file system without blocks (the kernel's own pseudo file systems) has no share.
  if (total == 0) return fail(result, "Cannot calculate percentage because total is zero.");
  // Converted to double before multiplying, so a large byte count times 100 can't overflow 64
  // bits. A part of 50 in a total of 200 gives 25.0.
  set_result_double(result, static_cast<double>(part) * 100.0 / static_cast<double>(total));
  return SYSINFO_RET_OK;
}

// The value of the mode (an absent or empty mode is the total) from the space.
int size_of_mode(const char* mode, const fs_space& space, item_result& result) {
  const uint64_t used = space.total - space.free;
  if (mode == nullptr || *mode == '\0' || strcmp(mode, "total") == 0) {
    set_result_uint64(result, space.total);
  } else if (strcmp(mode, "free") == 0) {
    set_result_uint64(result, space.free);
  } else if (strcmp(mode, "used") == 0) {
    set_result_uint64(result, used);
  } else if (strcmp(mode, "pfree") == 0) {
    return percentage(result, space.free, space.total);
  } else if (strcmp(mode, "pused") == 0) {
    return percentage(result, used, space.total);
  } else {
    return fail(result, "Invalid second parameter.");
  }
  return SYSINFO_RET_OK;
}

constexpr const char* kNoSpace = "Cannot obtain filesystem information.";

int vfs_fs_size_on_data_thread(const item_request& request, item_result& result) {
  fs_space space;
  if (!source().read_space(request.param(0), space)) return fail(result, kNoSpace);
  return size_of_mode(request.param(1), space, result);
}

// The file systems' spaces that the items of one pass read so far, by name: the
// modes of one file system share one question to it.
using pass_spaces = std::map<std::string, fs_space>;

}  // namespace

// Null brings back the system's own source.
void use_fs_source(fs_source* stand_in) { g_stand_in.store(stand_in); }

std::string fs_name_of_root(const std::string& root) {
  // Exactly an upper-case drive root loses its backslash: "C:\" becomes "C:". Anything else, such
  // as "/", "c:\" or a longer path below a drive, is returned unchanged.
  if (root.size() == 3 && root[0] >= 'A' && root[0] <= 'Z' && root[1] == ':' && root[2] == '\\') {
    return root.substr(0, 2);
  }
  return root;
}

const char* drive_type_name(unsigned drive_type) {
  switch (drive_type) {
    case DRIVE_TYPE_UNKNOWN: return "unknown";
    case DRIVE_TYPE_NO_ROOT_DIR: return "norootdir";
    case DRIVE_TYPE_REMOVABLE: return "removable";
    case DRIVE_TYPE_FIXED: return "fixed";
    case DRIVE_TYPE_REMOTE: return "remote";
    case DRIVE_TYPE_CDROM: return "cdrom";
    case DRIVE_TYPE_RAMDISK: return "ramdisk";
    default:
      // A value outside the listed constants is flagged as a programming error, yet still gets a
      // usable name, so discovery can finish its list.
      TRV_THIS_SHOULD_NEVER_HAPPEN;
      return "unknown";
  }
}

int vfs_fs_size(const item_request& request, item_result& result) {
  if (request.nparam() > 2) return fail(result, "Too many parameters.");
  const char* name = request.param(0);
  if (name == nullptr || *name == '\0') return fail(result, "Invalid first parameter.");

  static const char slot = 0;
  pass_spaces* spaces = pass_state<pass_spaces>(&slot);
  if (spaces == nullptr) return trv_execute_threaded_metric(vfs_fs_size_on_data_thread, request, result);
  if (const auto known = spaces->find(name); known != spaces->end()) {
    return size_of_mode(request.param(1), known->second, result);
  }

  // The data thread may outlive a time-out: it writes only to what it shares.
  auto space = std::make_shared<fs_space>();
  const int ret = trv_execute_threaded_metric(
      [space](const item_request& on_thread, item_result& thread_result) {
        if (source().read_space(on_thread.param(0), *space)) return SYSINFO_RET_OK;
        return fail(thread_result, kNoSpace);
      },
      request, result);
  if (ret != SYSINFO_RET_OK) return ret;
  spaces->emplace(name, *space);
  return size_of_mode(request.param(1), *space, result);
}

int vfs_fs_discovery(const item_request&, item_result& result) {
  std::vector<fs_mount> mounts;
  // Runs on the calling thread, without the time limit that vfs.fs.size has. The two failures are
  // kept apart because each has its own message.
  switch (source().list_mounts(mounts)) {
    case fs_list_failure::none: break;
    case fs_list_failure::no_buffer_size: return fail(result, "Cannot obtain necessary buffer size from system.");
    case fs_list_failure::no_list: return fail(result, "Cannot obtain a list of filesystems.");
  }

  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  trv_json_open_array(doc, "data");
  for (const fs_mount& mount : mounts) {
    trv_json_open_object(doc, nullptr);
    trv_json_put_string(doc, "{#FSNAME}", fs_name_of_root(mount.root).c_str(), TRV_JSON_STRING);
    // A mount without a known type is still listed, with "UNKNOWN" in capitals, unlike the
    // lower-case "unknown" of the drive type.
    trv_json_put_string(doc, "{#FSTYPE}", mount.type ? mount.type->c_str() : "UNKNOWN", TRV_JSON_STRING);
    trv_json_put_string(doc, "{#FSDRIVETYPE}", drive_type_name(mount.drive_type), TRV_JSON_STRING);
    trv_json_end(doc);
  }
  trv_json_end(doc);
  // The text is handed over before the document it belongs to is released.
  set_result_string(result, doc.text);
  trv_json_release(doc);
  return SYSINFO_RET_OK;
}

namespace {

// Discovery takes no parameters and so has neither the flag nor a test parameter.
constexpr metric_row kFsMetrics[] = {
    {"vfs.fs.size", METRIC_HAS_PARAMS, vfs_fs_size, kFsSizeTestParam},
    {"vfs.fs.discovery", 0, vfs_fs_discovery, nullptr},
};

}  // namespace

std::span<const metric_row> fs_metrics() { return kFsMetrics; }
