// The event log items over the system's own event logs: the operating system's
// major version (asked at every check) chooses between the classic functions and
// the newer channel functions.
#include <windows.h>

#include "active/eventlog_checks.h"
#include "active/log_checks.h"
#include "eventlog_sources.h"

namespace {

class windows_eventlog_system : public eventlog_system {
 public:
  unsigned major_version() override {
    // RtlGetVersion tells the truth where GetVersionEx is bent by the manifest.
    using rtl_get_version_function = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
      auto rtl_get_version = reinterpret_cast<rtl_get_version_function>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
      if (rtl_get_version != nullptr && rtl_get_version(&info) == 0) return info.dwMajorVersion;
    }
    return 0;
  }
  std::unique_ptr<classic_eventlog_source> classic() override { return make_classic_eventlog_source(); }
  std::unique_ptr<eventlog6_source> newer() override { return make_eventlog6_source(); }
};

}  // namespace

int run_eventlog_check(active_check_context& context, active_item& item, uint64_t* lastlogsize_sent,
                       std::string& error) {
  windows_eventlog_system system;
  return check_eventlog_item(context, item, system, lastlogsize_sent, error);
}

int process_eventlog_ext_check(active_check_context& context, active_item& item, uint64_t* lastlogsize_sent,
                               std::string& error) {
  windows_eventlog_system system;
  return check_eventlog_ext_item(context, item, system, lastlogsize_sent, error);
}
