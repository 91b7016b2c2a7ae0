// Handlers of the items that describe the host as a whole.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "item_tables.h"
#include "trv/common.h"
#include "trv/item_pass.h"
#include "trv/system_items.h"

namespace {

// Turns host figures from a system_source into item results: memory, swap, uptime, names and time.
// The handlers that take parameters check them, mostly before reading, then fetch raw values
// through source() and derive used amounts and percentages here, so that sources deliver plain
// numbers only. source() picks the object in this pointer if one is set and the system's own
// otherwise. Two helpers shape Windows values from plain arguments without calling the system. The
// tables at the end link item names to handlers.
std::atomic<system_source*> g_stand_in{nullptr};

// The pointer is loaded once, so the test and the use see the same value even if another thread
// changes it in between.
system_source& source() {
  system_source* stand_in = g_stand_in.load();
  return stand_in != nullptr ? *stand_in : system_system_source();
}

int fail(item_result& result, const char* message) {
  set_result_message(result, message);
  return SYSINFO_RET_FAIL;
}

bool absent_or(const char* param, const char* word) {
  return param == nullptr || *param == '\0' || strcmp(param, word) == 0;
}

// Unlike absent_or(), a missing parameter matches nothing here, so null is fine for each mode
// test.
bool is(const char* param, const char* word) { return param != nullptr && strcmp(param, word) == 0; }

// Callers must rule out a total of 0 first. Dividing as double keeps the fraction: 3 of 8 gives
// 37.5, where integers would give 0.
double percent(uint64_t part, uint64_t total) {
  return static_cast<double>(part) / static_cast<double>(total) * 100.0;
}

}  // namespace

// The object is not owned: it must outlive its use here. Null brings back the system's own source.
void use_system_source(system_source* stand_in) { g_stand_in.store(stand_in); }

// The page file figures count physical memory in, so that part is taken off. With 8 physical and
// 12 page in total, swap is 4; with 5 and 10 available, the free part is 5 and is cut to 4. The
// comparisons keep the unsigned differences from wrapping below 0.
swap_space swap_from_page_file(uint64_t total_phys, uint64_t avail_phys, uint64_t total_page, uint64_t avail_page) {
  swap_space swap;
  swap.total = total_page > total_phys ? total_page - total_phys : 0;
  swap.free = avail_page > avail_phys ? avail_page - avail_phys : 0;
  if (swap.free > swap.total) swap.free = swap.total;
  return swap;
}

int vm_memory_size(const item_request& request, item_result& result) {
  if (request.nparam() > 1) return fail(result, "Too many parameters.");
  const char* mode = request.param(0);

  // Handled before the memory reading because it has a source call of its own; a system that
  // cannot tell the cached size fails this mode alone.
  if (is(mode, "cached")) {
    uint64_t cached = 0;
    if (!source().read_cached(cached)) return fail(result, "Cannot obtain system information.");
    set_result_uint64(result, cached);
    return SYSINFO_RET_OK;
  }

  physical_memory memory;
  static const char memory_slot = 0;
  // The address of memory_slot is the key of this reading and its value plays no part. The swap
  // handler uses a static of its own, so the two readings are not mixed up.
  if (!read_once_per_pass(&memory_slot, memory, [](physical_memory& m) { return source().read_memory(m); })) {
    return fail(result, "Cannot obtain system information.");
  }
  // Gives 0 if a source reports more available than total, where the subtraction would wrap.
  const uint64_t used = memory.total >= memory.available ? memory.total - memory.available : 0;

  if (absent_or(mode, "total")) {
    set_result_uint64(result, memory.total);
  } else if (is(mode, "free") || is(mode, "available")) {
    set_result_uint64(result, memory.available);
  } else if (is(mode, "used")) {
    set_result_uint64(result, used);
  } else if ((is(mode, "pused") || is(mode, "pavailable")) && memory.total != 0) {
    set_result_double(result, percent(is(mode, "pused") ? used : memory.available, memory.total));
  } else {
    return fail(result, "Invalid first parameter.");
  }
  return SYSINFO_RET_OK;
}

int system_swap_size(const item_request& request, item_result& result) {
  if (request.nparam() > 2) return fail(result, "Too many parameters.");
  if (!absent_or(request.param(0), "all")) return fail(result, "Invalid first parameter.");
  const char* mode = request.param(1);
  const bool known = absent_or(mode, "total") || is(mode, "free") || is(mode, "used") || is(mode, "pfree");
  // Refusing unknown modes here lets the last branch below take "pfree" for granted.
  if (!known) return fail(result, "Invalid second parameter.");

  swap_space swap;
  static const char swap_slot = 0;
  if (!read_once_per_pass(&swap_slot, swap, [](swap_space& s) { return source().read_swap(s); })) {
    return fail(result, "Cannot obtain system information.");
  }
  // The clamp protects total - free below from wrapping and holds the percentage at 100 or less.
  if (swap.free > swap.total) swap.free = swap.total;

  if (absent_or(mode, "total")) {
    set_result_uint64(result, swap.total);
  } else if (is(mode, "free")) {
    set_result_uint64(result, swap.free);
  } else if (is(mode, "used")) {
    set_result_uint64(result, swap.total - swap.free);
  } else {
    // Without swap nothing of it is in use: all of it is free.
    set_result_double(result, swap.total == 0 ? 100.0 : percent(swap.free, swap.total));
  }
  return SYSINFO_RET_OK;
}

int vm_vmemory_size(const item_request& request, item_result& result) {
  if (request.nparam() > 1) return fail(result, "Too many parameters.");
  const char* type = request.param(0);
  // Both percentage modes share the last two branches below, which the type check above them makes
  // the only ones left.
  const bool percentage = is(type, "pavailable") || is(type, "pused");
  if (!absent_or(type, "total") && !is(type, "used") && !is(type, "available") && !percentage) {
    return fail(result, "Invalid first parameter.");
  }

  virtual_memory memory;
  if (!source().read_virtual_memory(memory)) return fail(result, "Cannot obtain system information.");
  const uint64_t used = memory.total >= memory.available ? memory.total - memory.available : 0;

  if (absent_or(type, "total")) {
    set_result_uint64(result, memory.total);
  } else if (is(type, "used")) {
    set_result_uint64(result, used);
  } else if (is(type, "available")) {
    set_result_uint64(result, memory.available);
  } else if (memory.total == 0) {
    // A share of nothing is not a number; say so rather than return one.
    return fail(result, "Cannot obtain system information.");
  } else {
    set_result_double(result, percent(is(type, "pused") ? used : memory.available, memory.total));
  }
  return SYSINFO_RET_OK;
}

int system_uptime(const item_request&, item_result& result) {
  // The source writes into a result of its own, so a value of the wrong type never reaches the
  // caller's result.
  item_result counter;
  if (!source().read_uptime(counter)) return fail(result, "Cannot obtain system information.");
  const uint64_t* seconds = result_as_uint64(counter);
  // Null means that the counter could not be given as an unsigned integer.
  if (seconds == nullptr) return fail(result, "Invalid result. Unsigned integer is expected.");
  set_result_uint64(result, *seconds);
  return SYSINFO_RET_OK;
}

int system_uname(const item_request&, item_result& result) {
  set_result_string(result, source().read_uname());
  return SYSINFO_RET_OK;
}

int system_sw_arch(const item_request&, item_result& result) {
  std::optional<std::string> architecture = source().read_architecture();
  // A source that cannot name the architecture returns no value, and the item then fails where
  // system_uname() would still give a text.
  if (!architecture) return fail(result, "Unknown processor architecture.");
  set_result_string(result, std::move(*architecture));
  return SYSINFO_RET_OK;
}

// The widths are fixed by zero padding: 45 milliseconds print as ".045", and a zone of '+', 2 and
// 0 prints as "+02:00".
std::string format_local_time(const local_time& t) {
  return trv_format("%04d-%02d-%02d,%02d:%02d:%02d.%03ld,%c%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                    t.second, t.millisecond, t.zone_sign, t.zone_hours, t.zone_minutes);
}

int system_localtime(const item_request& request, item_result& result) {
  if (request.nparam() > 1) return fail(result, "Too many parameters.");
  const char* type = request.param(0);
  // The default is a number, the time in UTC, while "local" gives text, so the type of the result
  // depends on the parameter.
  if (absent_or(type, "utc")) {
    set_result_uint64(result, source().read_time());
  } else if (is(type, "local")) {
    set_result_string(result, format_local_time(source().read_local_time()));
  } else {
    return fail(result, "Invalid first parameter.");
  }
  return SYSINFO_RET_OK;
}

// Both arguments are texts, so the codes are compared as strings. The address width matters for
// "9" alone: with "32" the answer is x86, with another width x64, and without a width it stays
// unknown, since the two cannot be told apart.
std::string windows_architecture_text(const std::optional<std::string>& architecture,
                                      const std::optional<std::string>& address_width) {
  if (!architecture) return "<unknown architecture>";
  if (*architecture == "0") return "x86";
  if (*architecture == "6") return "ia64";
  if (*architecture == "9") {
    if (!address_width) return "<unknown architecture>";
    return *address_width == "32" ? "x86" : "x64";
  }
  return "<unknown architecture>";
}

// A part that is missing is replaced by a placeholder, so the words keep their places in the text.
std::string format_windows_uname(const uname_parts& parts) {
  // The service pack shows only next to a known version. Its leading blank depends on the same
  // flag, so leaving it out does not put two blanks in a row.
  const bool with_service_pack = parts.version && parts.service_pack;
  return trv_format("%s %s %s %s%s%s %s", "Windows", parts.node_name.value_or("<unknown nodename>").c_str(),
                    parts.release.value_or("<unknown release>").c_str(),
                    parts.version.value_or("<unknown version>").c_str(), with_service_pack ? " " : "",
                    with_service_pack ? parts.service_pack->c_str() : "",
                    parts.architecture.value_or("<unknown architecture>").c_str());
}

namespace {

constexpr metric_row kMemoryMetrics[] = {
    {"vm.memory.size", METRIC_HAS_PARAMS, vm_memory_size, "free"},
};

constexpr metric_row kSystemMetrics[] = {
    {"system.sw.arch", 0, system_sw_arch, nullptr},
    {"system.swap.size", METRIC_HAS_PARAMS, system_swap_size, "all,free"},
    {"vm.vmemory.size", METRIC_HAS_PARAMS, vm_vmemory_size, "total"},
    {"system.uptime", 0, system_uptime, nullptr},
    {"system.uname", 0, system_uname, nullptr},
};

// Kept out of kSystemMetrics and reached through hostname_metric(), so code that walks
// system_metrics() does not meet this item.
constexpr metric_row kHostnameMetric = {"system.hostname", METRIC_HAS_PARAMS, system_hostname, nullptr};

}  // namespace

// A table of its own lets the memory item be registered apart from the other system items.
std::span<const metric_row> memory_metrics() { return kMemoryMetrics; }

std::span<const metric_row> system_metrics() { return kSystemMetrics; }

const metric_row& hostname_metric() { return kHostnameMetric; }
