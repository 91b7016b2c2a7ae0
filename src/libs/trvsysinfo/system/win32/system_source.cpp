// The host figures on Windows: memory status, performance information, the
// performance counters of uptime and sessions, and the processor architecture.
#include <windows.h>
#include <psapi.h>
#include <sys/timeb.h>

#include <ctime>
#include <string>

#include "counters/counter_items.h"
#include "trv/common.h"
#include "trv/system_items.h"
#include "trv/win32/optional_functions.h"
#include "win32/wmi.h"

namespace {

// The four page figures that the memory items use, whichever call gave them.
struct memory_status {
  uint64_t total_phys = 0;
  uint64_t avail_phys = 0;
  uint64_t total_page = 0;
  uint64_t avail_page = 0;
};

// Prefers the 64-bit call and uses GlobalMemoryStatus only where that one was not resolved. If the
// resolved call fails, the result is false and the older call is not tried; status is then left as
// it was.
bool read_memory_status(memory_status& status) {
  if (optional_functions.global_memory_status_ex != nullptr) {
    MEMORYSTATUSEX ex{};
    // Windows checks the structure's length, so it has to be set before the call.
    ex.dwLength = sizeof(ex);
    if (!optional_functions.global_memory_status_ex(&ex)) return false;
    status = {ex.ullTotalPhys, ex.ullAvailPhys, ex.ullTotalPageFile, ex.ullAvailPageFile};
    return true;
  }
  MEMORYSTATUS old{};
  old.dwLength = sizeof(old);
  GlobalMemoryStatus(&old);
  // The older structure has pointer-sized fields, which are widened here to 64 bits.
  // GlobalMemoryStatus returns nothing, so this branch has no failure to report.
  status = {old.dwTotalPhys, old.dwAvailPhys, old.dwTotalPageFile, old.dwAvailPageFile};
  return true;
}

// Runs the perf_counter item on a counter path given by object and counter index.
int counter_by_index(unsigned object, unsigned counter, item_result& result) {
  item_request request;
  request.key = "perf_counter";
  // Indexes instead of names keep the path independent of the display language: object 2 and
  // counter 674 give "\2\674".
  request.add_param(trv_format("\\%u\\%u", object, counter));
  return perf_counter_item(request, result);
}

class windows_system_source : public system_source {
 public:
  bool read_memory(physical_memory& memory) override {
    memory_status status;
    if (!read_memory_status(status)) return false;
    memory = {status.total_phys, status.avail_phys};
    return true;
  }

  // Gives none of its own fallback: false when the call was not resolved or fails, and bytes is
  // then untouched.
  bool read_cached(uint64_t& bytes) override {
    if (optional_functions.get_performance_info == nullptr) return false;
    PERFORMANCE_INFORMATION info{};
    info.cb = sizeof(info);
    if (!optional_functions.get_performance_info(&info, sizeof(info))) return false;
    // SystemCache is a count of pages. It is widened before the multiplication because in a 32-bit
    // build 1048576 pages of 4096 bytes make 4294967296, which would wrap to 0.
    bytes = static_cast<uint64_t>(info.SystemCache) * info.PageSize;
    return true;
  }

  // The page file totals of Windows count physical memory as well, so the physical figures are
  // handed over along with them.
  bool read_swap(swap_space& swap) override {
    memory_status status;
    if (!read_memory_status(status)) return false;
    swap = swap_from_page_file(status.total_phys, status.avail_phys, status.total_page, status.avail_page);
    return true;
  }

  // Takes the page file pair of the same status, that is, the system's commit limit and what is
  // left of it, not the address space of this process.
  bool read_virtual_memory(virtual_memory& memory) override {
    memory_status status;
    if (!read_memory_status(status)) return false;
    memory = {status.total_page, status.avail_page};
    return true;
  }

  bool read_uptime(item_result& counter) override {
    // The system object's "System Up Time" counter.
    return counter_by_index(2, 674, counter) == SYSINFO_RET_OK;
  }

  // Each part is a query of its own. One that fails gives none, which is passed on to the
  // formatter, so a single missing figure does not stop the others from being read.
  std::string read_uname() override {
    uname_parts parts;
    parts.node_name = query_wmi_text("select CSName from Win32_OperatingSystem");
    parts.release = query_wmi_text("select Version from Win32_OperatingSystem");
    parts.version = query_wmi_text("select Caption from Win32_OperatingSystem");
    parts.service_pack = query_wmi_text("select CSDVersion from Win32_OperatingSystem");
    const std::optional<std::string> architecture = query_wmi_text("select Architecture from Win32_Processor");
    const std::optional<std::string> width = query_wmi_text("select AddressWidth from Win32_Processor");
    parts.architecture = windows_architecture_text(architecture, width);
    return format_windows_uname(parts);
  }

  std::optional<std::string> read_architecture() override {
    // Looked up on each call: a 32-bit system may lack it, and then tells its own view.
    using native_info_function = void(WINAPI*)(LPSYSTEM_INFO);
    SYSTEM_INFO info{};
    // GetModuleHandleW takes no reference on the module, so there is no handle to free afterwards.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    auto native = kernel32 == nullptr ? nullptr
                                      : reinterpret_cast<native_info_function>(
                                            reinterpret_cast<void*>(GetProcAddress(kernel32, "GetNativeSystemInfo")));
    if (native != nullptr) {
      native(&info);
    } else {
      // For a 32-bit program on 64-bit Windows this call describes the emulated processor, x86,
      // where the native one answers x64. That is why it comes second.
      GetSystemInfo(&info);
    }
    switch (info.wProcessorArchitecture) {
      case PROCESSOR_ARCHITECTURE_INTEL: return std::string("x86");
      case PROCESSOR_ARCHITECTURE_IA64: return std::string("Intel Itanium-based");
      case PROCESSOR_ARCHITECTURE_AMD64: return std::string("x64");
      // Any other processor, ARM64 for example, gives none instead of a guessed name.
      default: return std::nullopt;
    }
  }

  uint64_t read_time() override { return static_cast<uint64_t>(time(nullptr)); }

  local_time read_local_time() override { return get_local_time(); }
};

}  // namespace

// The source is built on the first call and lives until the process ends, so callers may keep the
// reference.
system_source& system_system_source() {
  static windows_system_source source;
  return source;
}

// Passes on the item's return code as it is, unlike read_uptime, which reduces it to true or
// false.
int system_users_num(const item_request&, item_result& result) {
  // The terminal services object's "Total Sessions" counter.
  return counter_by_index(2176, 2178, result);
}
