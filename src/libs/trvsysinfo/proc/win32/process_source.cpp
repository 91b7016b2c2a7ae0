// Processes on Windows: the tool help snapshot, process tokens for owners, and the
// memory, time, GUI resource and I/O figures of opened processes.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <optional>
#include <string>
#include <vector>

#include "item_tables.h"
#include "trv/proc_items.h"
#include "trv/win32/optional_functions.h"
#include "trv/win32/wide_text.h"
#include "win32/windows_version.h"

namespace {

// Closes a kernel handle when it goes out of scope.
class handle_guard {
 public:
  // Takes ownership of the handle, so the caller must not close it as well. Copying is deleted
  // because two guards on one handle would close it twice.
  explicit handle_guard(HANDLE handle) : handle_(handle) {}
  ~handle_guard() {
    if (valid()) CloseHandle(handle_);
  }
  handle_guard(const handle_guard&) = delete;
  handle_guard& operator=(const handle_guard&) = delete;
  // Both failure values have to be tested: OpenProcess reports failure with null,
  // CreateToolhelp32Snapshot with INVALID_HANDLE_VALUE.
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Systems before Vista know only the full query right.
HANDLE open_process(const process_entry& process) {
  const std::optional<windows_version> version = get_windows_version();
  // The limited right is granted for more processes than the full one, so it is preferred. An
  // unknown version is treated like Vista or later. The caller owns the returned handle, which is
  // null when the process has ended or denies access.
  const DWORD access = version && version->major < 6 ? PROCESS_QUERY_INFORMATION : PROCESS_QUERY_LIMITED_INFORMATION;
  return OpenProcess(access, FALSE, static_cast<DWORD>(process.id));
}

// The account name (without domain) of the process's token.
bool process_user_name(HANDLE process, std::string& name) {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return false;
  handle_guard token(raw_token);
  DWORD size = 0;
  // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
  // leaving the needed size in size. Any other error means the token cannot be read.
  if (!GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return false;
  }
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return false;
  // The SID that TOKEN_USER points to lies in this same buffer, so the buffer must live until the
  // account lookup is done.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t account[256];
  wchar_t domain[256];
  // The sizes go in as capacities in characters, not bytes. The lookup needs room for the domain
  // too, although only the account name is kept; a name that does not fit makes it fail, and the
  // owner then counts as unreadable.
  DWORD account_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, user->User.Sid, account, &account_size, domain, &domain_size, &use)) return false;
  name = wide_to_utf8(account);
  return true;
}

uint64_t filetime_ms(const FILETIME& time) {
  // FILETIME counts units of 100 ns in two 32-bit halves, and 10000 of them make a millisecond.
  // The high half must be widened before the shift. A low half of 25000 with a high half of 0
  // gives 2 ms, the rest being cut off.
  const uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return ticks / 10000;
}

// Sizes are given in whole KiB, since the division is done on integers: 1536 bytes become 1. The
// default branch serves pf, the one other attribute that read_attribute sends here, and is a plain
// count.
process_read read_memory(HANDLE process, process_attribute attribute, double& value) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(process, &counters, sizeof(counters))) return process_read::skipped;
  switch (attribute) {
    case process_attribute::vmsize: value = static_cast<double>(counters.PagefileUsage / 1024); break;
    case process_attribute::wkset: value = static_cast<double>(counters.WorkingSetSize / 1024); break;
    default: value = static_cast<double>(counters.PageFaultCount); break;
  }
  return process_read::ok;
}

process_read read_times(HANDLE process, process_attribute attribute, double& value) {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return process_read::skipped;
  switch (attribute) {
    case process_attribute::ktime: value = static_cast<double>(filetime_ms(kernel)); break;
    case process_attribute::utime: value = static_cast<double>(filetime_ms(user)); break;
    // Each time is cut to milliseconds before adding, so cpu_time equals ktime plus utime for the
    // same reading: 15000 and 15000 ticks give 1 + 1 = 2.
    default: value = static_cast<double>(filetime_ms(kernel) + filetime_ms(user)); break;
  }
  return process_read::ok;
}

process_read read_gui_resources(HANDLE process, process_attribute attribute, double& value) {
  // A missing function is a property of the system, not of this process, so it is reported as
  // unavailable and proc_info fails instead of passing over every process.
  if (optional_functions.get_gui_resources == nullptr) return process_read::unavailable;
  const DWORD kind = attribute == process_attribute::gdiobj ? 0 /* GR_GDIOBJECTS */ : 1 /* GR_USEROBJECTS */;
  value = static_cast<double>(optional_functions.get_gui_resources(process, kind));
  return process_read::ok;
}

// Separates two failures: without the function the item as a whole fails, while a failed call
// leaves out just this process. The default branch serves io_other_op.
process_read read_io(HANDLE process, process_attribute attribute, double& value) {
  if (optional_functions.get_process_io_counters == nullptr) return process_read::unavailable;
  IO_COUNTERS counters{};
  if (!optional_functions.get_process_io_counters(process, &counters)) return process_read::skipped;
  switch (attribute) {
    case process_attribute::io_read_b: value = static_cast<double>(counters.ReadTransferCount); break;
    case process_attribute::io_read_op: value = static_cast<double>(counters.ReadOperationCount); break;
    case process_attribute::io_write_b: value = static_cast<double>(counters.WriteTransferCount); break;
    case process_attribute::io_write_op: value = static_cast<double>(counters.WriteOperationCount); break;
    case process_attribute::io_other_b: value = static_cast<double>(counters.OtherTransferCount); break;
    default: value = static_cast<double>(counters.OtherOperationCount); break;
  }
  return process_read::ok;
}

class windows_process_source : public process_source {
 public:
  process_walk list_processes(std::vector<process_entry>& processes) override {
    handle_guard snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return process_walk::no_snapshot;
    // Checked apart from the snapshot because it leads to a different message in walk_message.
    if (!get_windows_version()) return process_walk::no_version;
    PROCESSENTRY32W entry{};
    // The structure size must be filled in before the first call, or Process32FirstW fails.
    entry.dwSize = sizeof(entry);
    if (!Process32FirstW(snapshot.get(), &entry)) return process_walk::no_snapshot;
    processes.clear();
    // The first call has already delivered an entry, so it is stored before the next one is
    // fetched.
    do {
      // Guarantees a terminator within the array before the name is converted as a C string.
      entry.szExeFile[MAX_PATH - 1] = L'\0';
      processes.push_back({entry.th32ProcessID, wide_to_utf8(entry.szExeFile)});
      entry.dwSize = sizeof(entry);
    } while (Process32NextW(snapshot.get(), &entry));
    return process_walk::ok;
  }

  bool names_ignore_case() override { return true; }

  // Lets list_processes in the item handlers reuse a recent walk, so an entry may describe a
  // process that has ended since. The reads below cope with that when the process cannot be
  // opened.
  bool walks_shared() override { return true; }

  bool read_owner(const process_entry& process, std::string& user) override {
    handle_guard handle(open_process(process));
    return handle.valid() && process_user_name(handle.get(), user);
  }

  // Functions that this system may lack are not looked at here; their absence shows as unavailable
  // when a figure is read.
  bool has_attribute(process_attribute) override { return true; }

  // Opens the process anew for each figure and closes it on return, so no handle is held between
  // calls. The I/O attributes share the default branch, and a new attribute without its own case
  // would end up there too.
  process_read read_attribute(const process_entry& process, process_attribute attribute, double& value) override {
    handle_guard handle(open_process(process));
    if (!handle.valid()) return process_read::skipped;
    switch (attribute) {
      case process_attribute::vmsize:
      case process_attribute::wkset:
      case process_attribute::pf: return read_memory(handle.get(), attribute, value);
      case process_attribute::ktime:
      case process_attribute::utime:
      case process_attribute::cpu_time: return read_times(handle.get(), attribute, value);
      case process_attribute::gdiobj:
      case process_attribute::userobj: return read_gui_resources(handle.get(), attribute, value);
      default: return read_io(handle.get(), attribute, value);
    }
  }
};

}  // namespace

process_source& system_process_source() {
  // One object serves the whole program, so its address stays the same and the shared walk can
  // recognise it.
  static windows_process_source source;
  return source;
}

// A process that runs on every host.
const char kProcTestName[] = "svchost.exe";
