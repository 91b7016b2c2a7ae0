// The host figures on Linux: /proc/meminfo, /proc/uptime, uname(2), the clock and utmp.
#include <sys/time.h>
#include <sys/utsname.h>
#include <utmp.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "trv/common.h"
#include "trv/system_items.h"

namespace {

// Values of /proc/meminfo in bytes; a line that is missing leaves found false.
struct meminfo_value {
  // The key as it stands before the colon in the file, compared exactly and with its case.
  const char* name;
  uint64_t bytes = 0;
  bool found = false;
};

// Fills all requested values in one pass over the file and succeeds only if every one was found,
// so callers can use the results unchecked.
template <size_t N>
bool read_meminfo(meminfo_value (&values)[N]) {
  FILE* file = fopen("/proc/meminfo", "r");
  if (file == nullptr) return false;
  char line[256];
  while (fgets(line, sizeof(line), file) != nullptr) {
    char name[64];
    unsigned long long kib = 0;
    // "MemTotal:  2048 kB" gives the name "MemTotal" and 2048, stored as 2048 * 1024 = 2097152
    // bytes. The width 63 leaves room for the terminator in name; lines of another shape are
    // skipped.
    if (sscanf(line, "%63[^:]: %llu", name, &kib) != 2) continue;
    for (meminfo_value& value : values) {
      if (strcmp(value.name, name) == 0) {
        value.bytes = static_cast<uint64_t>(kib) * 1024;
        value.found = true;
      }
    }
  }
  fclose(file);
  for (const meminfo_value& value : values) {
    if (!value.found) return false;
  }
  return true;
}

class linux_system_source : public system_source {
 public:
  // Both values come from one reading of the file, so they belong together. The caller's structure
  // is written only on success.
  bool read_memory(physical_memory& memory) override {
    meminfo_value values[] = {{"MemTotal"}, {"MemAvailable"}};
    if (!read_meminfo(values)) return false;
    memory.total = values[0].bytes;
    memory.available = values[1].bytes;
    return true;
  }

  bool read_cached(uint64_t& bytes) override {
    meminfo_value values[] = {{"Cached"}};
    if (!read_meminfo(values)) return false;
    bytes = values[0].bytes;
    return true;
  }

  bool read_swap(swap_space& swap) override {
    meminfo_value values[] = {{"SwapTotal"}, {"SwapFree"}};
    if (!read_meminfo(values)) return false;
    swap.total = values[0].bytes;
    swap.free = values[1].bytes;
    return true;
  }

  bool read_virtual_memory(virtual_memory& memory) override {
    meminfo_value values[] = {{"CommitLimit"}, {"Committed_AS"}};
    if (!read_meminfo(values)) return false;
    memory.total = values[0].bytes;
    // The kernel can commit more than the limit, and the unsigned difference would then wrap to a
    // huge number: limit 100 with 130 committed gives 0.
    memory.available = values[0].bytes > values[1].bytes ? values[0].bytes - values[1].bytes : 0;
    return true;
  }

  bool read_uptime(item_result& counter) override {
    FILE* file = fopen("/proc/uptime", "r");
    if (file == nullptr) return false;
    double seconds = 0;
    const bool read = fscanf(file, "%lf", &seconds) == 1;
    fclose(file);
    if (!read || seconds < 0) return false;
    // The fraction is cut off, so 35.72 seconds gives 35. Negative values were refused above,
    // since they do not fit an unsigned number.
    set_result_uint64(counter, static_cast<uint64_t>(seconds));
    return true;
  }

  // This call has no way to report failure, so the bare system name stands in for the full text.
  std::string read_uname() override {
    utsname name{};
    if (uname(&name) != 0) return "Linux";
    return trv_format("Linux %s %s %s %s", name.nodename, name.release, name.version, name.machine);
  }

  // Gives the machine field of uname() as it is, without mapping it to other names.
  std::optional<std::string> read_architecture() override {
    utsname name{};
    if (uname(&name) != 0) return std::nullopt;
    return std::string(name.machine);
  }

  uint64_t read_time() override { return static_cast<uint64_t>(time(nullptr)); }

  local_time read_local_time() override { return get_local_time(); }
};

}  // namespace

// Built on the first call, which C++ makes thread-safe, and shared by all callers; the class has
// no fields to protect.
system_source& system_system_source() {
  static linux_system_source source;
  return source;
}

int system_users_num(const item_request&, item_result& result) {
  // The utmp reading calls share one cursor in the C library.
  static std::mutex utmp_lock;
  std::lock_guard<std::mutex> hold(utmp_lock);
  double users = 0;
  // Puts the cursor back to the start, so that each call counts the whole file.
  setutent();
  while (const utmp* entry = getutent()) {
    // Counts login sessions and not distinct users: one user logged in twice adds 2.
    if (entry->ut_type == USER_PROCESS) users += 1;
  }
  endutent();
  set_result_double(result, users);
  return SYSINFO_RET_OK;
}
