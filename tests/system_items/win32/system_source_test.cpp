// The Windows source as the system (or its emulation) answers.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "item_eval.h"
#include "trv/system_items.h"
#include "trv/win32/optional_functions.h"
#include "windows_version.h"

namespace {

using netfs_test::evaluate;
using netfs_test::string_of;
using netfs_test::uint_of;

double double_of(const std::string& key) {
  item_result result;
  EXPECT_EQ(SUCCEED, evaluate(key, result)) << key;
  const double* value = result_as_double(result);
  return value != nullptr ? *value : -1;
}

TEST(WindowsSystemSource, MemoryFigures) {
  EXPECT_GT(uint_of("vm.memory.size[total]"), 0u);
  EXPECT_GT(uint_of("vm.memory.size[available]"), 0u);
  EXPECT_GT(uint_of("vm.vmemory.size[total]"), 0u);
  EXPECT_NEAR(100.0, double_of("vm.memory.size[pused]") + double_of("vm.memory.size[pavailable]"), 1.0);
  EXPECT_LE(uint_of("system.swap.size[,free]"), uint_of("system.swap.size[,total]"));
}

TEST(WindowsSystemSource, IdentificationAndTime) {
  const std::string uname = string_of("system.uname");
  EXPECT_EQ(0u, uname.rfind("Windows ", 0)) << uname;
  const std::string arch = string_of("system.sw.arch");
  EXPECT_TRUE(arch == "x64" || arch == "x86") << arch;
  EXPECT_EQ(30u, string_of("system.localtime[local]").size());
  EXPECT_GT(uint_of("system.localtime"), 1600000000u);
}

}  // namespace

namespace {

TEST(WindowsWmi, QueriesAndMessages) {
  item_result caption;
  ASSERT_EQ(SUCCEED, evaluate("wmi.get[root\\cimv2,select Caption from Win32_OperatingSystem]", caption))
      << (result_message(caption) ? *result_message(caption) : "");
  ASSERT_NE(nullptr, result_as_text(caption));
  EXPECT_FALSE(result_as_text(caption)->empty());
  // The operating system's caption is also the version part of the identification line.
  EXPECT_NE(std::string::npos, string_of("system.uname").find(*result_as_text(caption)));

  const netfs_test::item_case cases[] = {
      {"wmi.get[root\\cimv2]", "Invalid number of parameters."},
      {"wmi.get[root\\cimv2,select Caption from Win32_OperatingSystem,x]", "Invalid number of parameters."},
      {"wmi.get[root\\cimv2,select Name from Win32_Process where Name = 'no such process.exe']",
       "Cannot obtain WMI information."},
      {"wmi.get[root\\nosuchnamespace,select Caption from Win32_OperatingSystem]", "Cannot obtain WMI information."},
  };
  for (const auto& c : cases) netfs_test::check_case(c);
}

}  // namespace

namespace {

TEST(WindowsVersion, ReadOnceAndAgreesWithTheSystem) {
  const std::optional<windows_version> version = get_windows_version();
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_NT), version->platform_id);
  EXPECT_GE(version->major, 5u);
  EXPECT_GT(version->build, 0u);

  // The kernel's own answer; it differs only on systems from Windows 8 on, whose
  // registry keeps "6.3" while the kernel says 10.
  using rtl_get_version_function = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto rtl_get_version = reinterpret_cast<rtl_get_version_function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(nullptr, rtl_get_version);
  OSVERSIONINFOW kernel{};
  kernel.dwOSVersionInfoSize = sizeof(kernel);
  ASSERT_EQ(0, rtl_get_version(&kernel));
  if (kernel.dwMajorVersion < 6 || (kernel.dwMajorVersion == 6 && kernel.dwMinorVersion < 2)) {
    EXPECT_EQ(kernel.dwMajorVersion, version->major);
    EXPECT_EQ(kernel.dwMinorVersion, version->minor);
  }

  const std::optional<windows_version> again = get_windows_version();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(version->major, again->major);
  EXPECT_EQ(version->build, again->build);
}

// The system-cache figure comes from the performance information call, which the
// agent finds at start-up even when no other part of it loaded its library.
TEST(WindowsSystemSource, CachedMemoryFromPerformanceInformation) {
  resolve_optional_functions();
  ASSERT_NE(nullptr, optional_functions.get_performance_info);
  item_result cached;
  EXPECT_EQ(SUCCEED, evaluate("vm.memory.size[cached]", cached))
      << (result_message(cached) ? *result_message(cached) : "");
  // Wine answers the call but keeps no system cache figure (0); Windows gives bytes.
  EXPECT_NE(nullptr, result_as_uint64(cached));
}

}  // namespace
