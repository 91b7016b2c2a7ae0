// Handlers of the process items: selection by name and owner, and the folding of
// one figure over the selected processes.
#include <array>
#include <atomic>
#include <cstring>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "item_tables.h"
#include "trv/common.h"
#include "trv/item_pass.h"
#include "trv/proc_items.h"

namespace {

// Null selects the system source. A pointer set here is borrowed, so whoever sets it must keep the
// object alive for as long as a handler may be using it.
std::atomic<process_source*> g_stand_in{nullptr};

// The pointer is loaded once and the copy is tested, so a change made by another thread cannot
// turn it null between test and use. Each handler calls this once and keeps the reference, so its
// walk and its reads come from the same source.
process_source& source() {
  process_source* stand_in = g_stand_in.load();
  return stand_in != nullptr ? *stand_in : system_process_source();
}

// The last successful walk, reused for a fifth of a second where the source allows
// it: long enough for a pass over a list of active items, short enough that a process
// that just ended or started is seen almost at once. A failed walk is never kept.
constexpr std::chrono::milliseconds kWalkShared{200};

// The mutex guards the other three fields. The list is const and reference counted, so a handler
// can go on reading the one it got after a newer walk has replaced it here.
struct shared_walk {
  std::mutex mutex;
  const process_source* source = nullptr;
  std::chrono::steady_clock::time_point taken;
  std::shared_ptr<const std::vector<process_entry>> list;
};

shared_walk& last_walk() {
  static shared_walk walk;
  return walk;
}

// Sets the caller's list only on success; a failed walk leaves both it and the stored walk as they
// were. The mutex is not held during the walk itself, so threads that find no fresh list at the
// same moment each make their own, and the last to store wins.
process_walk list_processes(process_source& processes, std::shared_ptr<const std::vector<process_entry>>& list) {
  const bool shared = processes.walks_shared();
  const auto now = std::chrono::steady_clock::now();
  shared_walk& last = last_walk();
  if (shared) {
    std::lock_guard lock(last.mutex);
    if (last.source == &processes && last.list && now - last.taken < kWalkShared) {
      list = last.list;
      return process_walk::ok;
    }
  }
  auto fresh = std::make_shared<std::vector<process_entry>>();
  const process_walk walk = processes.list_processes(*fresh);
  if (walk != process_walk::ok) return walk;
  list = fresh;
  if (shared) {
    std::lock_guard lock(last.mutex);
    last.source = &processes;
    // This is the time from before the walk, so a slow walk already counts towards the age of its
    // list.
    last.taken = now;
    last.list = std::move(fresh);
  }
  return walk;
}

// What the process counts of one pass share: the number of processes, and the owner
// of each process asked about so far (empty when it could not be read). Kept for the
// source that gave them.
struct pass_processes {
  const process_source* source = nullptr;
  std::optional<uint64_t> count;
  std::map<uint64_t, std::optional<std::string>> owners;
};

pass_processes* processes_of_pass(process_source& processes) {
  static const char slot = 0;
  pass_processes* shared = pass_state<pass_processes>(&slot);
  if (shared != nullptr && shared->source != &processes) {
    *shared = pass_processes{};
    shared->source = &processes;
  }
  return shared;
}

process_walk count_processes(process_source& processes, uint64_t& count) {
  pass_processes* shared = processes_of_pass(processes);
  if (shared != nullptr && shared->count) {
    count = *shared->count;
    return process_walk::ok;
  }
  const process_walk walk = processes.count_processes(count);
  if (shared != nullptr && walk == process_walk::ok) shared->count = count;
  return walk;
}

// The owner of a process, read once per pass.
bool owner_of(process_source& processes, const process_entry& process, std::string& owner) {
  pass_processes* shared = processes_of_pass(processes);
  if (shared == nullptr) return processes.read_owner(process, owner);
  auto [known, added] = shared->owners.try_emplace(process.id);
  if (added) {
    std::string read;
    if (processes.read_owner(process, read)) known->second = std::move(read);
  }
  if (!known->second) return false;
  owner = *known->second;
  return true;
}

int fail(item_result& result, std::string message) {
  set_result_message(result, std::move(message));
  return SYSINFO_RET_FAIL;
}

bool empty(const char* param) { return param == nullptr || *param == '\0'; }

// Folds A to Z only, whatever the locale. Other bytes pass unchanged, so names that differ in the
// case of an accented letter stay different.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b, bool ignore_case) {
  // Equal lengths are also what allows the loop below to index both texts with one counter.
  if (a.size() != b.size()) return false;
  if (!ignore_case) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// An empty or absent name selects every process.
bool name_matches(const process_entry& process, const char* name, bool ignore_case) {
  return empty(name) || same_text(process.name, name, ignore_case);
}

const char* walk_message(process_walk walk) {
  return walk == process_walk::no_version ? "Cannot retrieve system version." : "Cannot obtain system information.";
}

struct attribute_name {
  const char* name;
  process_attribute attribute;
};

// Rows must stay in the order of the process_attribute values, counted from 0: proc_info indexes
// this table with the enum value to name an unsupported attribute.
constexpr std::array<attribute_name, 14> kAttributes = {{
    {"vmsize", process_attribute::vmsize},
    {"wkset", process_attribute::wkset},
    {"pf", process_attribute::pf},
    {"ktime", process_attribute::ktime},
    {"utime", process_attribute::utime},
    {"gdiobj", process_attribute::gdiobj},
    {"userobj", process_attribute::userobj},
    {"io_read_b", process_attribute::io_read_b},
    {"io_read_op", process_attribute::io_read_op},
    {"io_write_b", process_attribute::io_write_b},
    {"io_write_op", process_attribute::io_write_op},
    {"io_other_b", process_attribute::io_other_b},
    {"io_other_op", process_attribute::io_other_op},
    {"cpu_time", process_attribute::cpu_time},
}};

// The attribute named by the parameter; "vmsize" when it is absent or empty.
std::optional<process_attribute> attribute_of(const char* param) {
  if (empty(param)) return process_attribute::vmsize;
  for (const auto& entry : kAttributes) {
    if (strcmp(entry.name, param) == 0) return entry.attribute;
  }
  return std::nullopt;
}

enum class aggregation { min, max, avg, sum };

// The aggregation named by the parameter; "avg" when it is absent or empty.
std::optional<aggregation> aggregation_of(const char* param) {
  if (empty(param) || strcmp(param, "avg") == 0) return aggregation::avg;
  if (strcmp(param, "min") == 0) return aggregation::min;
  if (strcmp(param, "max") == 0) return aggregation::max;
  if (strcmp(param, "sum") == 0) return aggregation::sum;
  return std::nullopt;
}

// Folds value b into v, which already holds n values.
double fold(aggregation type, double v, uint64_t n, double b) {
  // Here n is the count before b joins. The caller starts v at 0, which would win as the minimum
  // of positive figures, so for min and max the first value replaces v outright.
  switch (type) {
    case aggregation::min: return n == 0 || b < v ? b : v;
    case aggregation::max: return n == 0 || b > v ? b : v;
    // A running mean needs no separate sum: with n = 2, v = 10 and b = 40 it gives (2 * 10 + 40) /
    // 3 = 20. With n = 0 it gives b.
    case aggregation::avg: return (static_cast<double>(n) * v + b) / static_cast<double>(n + 1);
    case aggregation::sum: return v + b;
  }
  return v;
}

}  // namespace

void use_process_source(process_source* stand_in) { g_stand_in.store(stand_in); }

int proc_num(const item_request& request, item_result& result) {
  if (request.nparam() > 2) return fail(result, "Too many parameters.");
  const char* name = request.param(0);
  const char* user = request.param(1);

  process_source& processes = source();
  uint64_t count = 0;
  if (empty(name) && empty(user)) {
    if (const process_walk walk = count_processes(processes, count); walk != process_walk::ok) {
      return fail(result, walk_message(walk));
    }
    set_result_uint64(result, count);
    return SYSINFO_RET_OK;
  }

  std::shared_ptr<const std::vector<process_entry>> list;
  if (const process_walk walk = list_processes(processes, list); walk != process_walk::ok) {
    return fail(result, walk_message(walk));
  }
  const bool ignore_case = processes.names_ignore_case();

  for (const process_entry& process : *list) {
    if (!name_matches(process, name, ignore_case)) continue;
    if (!empty(user)) {
      // A process whose owner cannot be read is not counted for anybody.
      std::string owner;
      if (!owner_of(processes, process, owner) || !same_text(owner, user, ignore_case)) continue;
    }
    ++count;
  }
  set_result_uint64(result, count);
  return SYSINFO_RET_OK;
}

// The name is required here, unlike in proc_num. All parameters are checked before the source is
// used, so a bad one gets its own message whatever processes are running.
int proc_info(const item_request& request, item_result& result) {
  if (request.nparam() > 3) return fail(result, "Too many parameters.");
  const char* name = request.param(0);
  if (empty(name)) return fail(result, "Invalid first parameter.");
  const std::optional<process_attribute> attribute = attribute_of(request.param(1));
  if (!attribute) return fail(result, "Invalid second parameter.");
  const std::optional<aggregation> type = aggregation_of(request.param(2));
  if (!type) return fail(result, "Invalid third parameter.");

  process_source& processes = source();
  // Asked before the walk, so an unsupported attribute fails even when no process has the name.
  if (!processes.has_attribute(*attribute)) {
    return fail(result, trv_format("Attribute \"%s\" is not supported on this platform.",
                                   kAttributes[static_cast<size_t>(*attribute)].name));
  }
  std::shared_ptr<const std::vector<process_entry>> list;
  if (const process_walk walk = list_processes(processes, list); walk != process_walk::ok) {
    return fail(result, walk_message(walk));
  }
  const bool ignore_case = processes.names_ignore_case();

  double value = 0;
  uint64_t count = 0;
  for (const process_entry& process : *list) {
    if (!name_matches(process, name, ignore_case)) continue;
    double figure = 0;
    const process_read read = processes.read_attribute(process, *attribute, figure);
    // Unlike a skipped process, an unavailable figure fails the whole item, even when earlier
    // processes have already been folded in.
    if (read == process_read::unavailable) return fail(result, "Cannot obtain process information.");
    // A process that ended or denied access since the walk began takes no part.
    if (read == process_read::skipped) continue;
    // The count rises only for figures that were read, so an average ignores skipped processes:
    // 10, skipped, 30 gives 20.
    value = fold(*type, value, count, figure);
    ++count;
  }
  // When nothing matched or every match was skipped, this is still a success with the value 0, for
  // each aggregation.
  set_result_double(result, value);
  return SYSINFO_RET_OK;
}

namespace {

// The two items have separate tables because the registry places them at different positions in
// its key list.
constexpr metric_row kProcNumMetrics[] = {
    {"proc.num", METRIC_HAS_PARAMS, proc_num, kProcTestName},
};

constexpr metric_row kProcInfoMetrics[] = {
    {"proc_info", METRIC_HAS_PARAMS, proc_info, kProcTestName},
};

}  // namespace

std::span<const metric_row> proc_num_metrics() { return kProcNumMetrics; }

std::span<const metric_row> proc_info_metrics() { return kProcInfoMetrics; }
