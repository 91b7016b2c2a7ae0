// The Windows process source and service manager as the system (or its emulation)
// answers: this test program itself, the optional entry points, and the services
// that every installation has.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "item_eval.h"
#include "trv/win32/optional_functions.h"
#include "trv/win32/wide_text.h"

namespace {

using netfs_test::uint_of;

constexpr const char* kSelf = "proc_service_items_test.exe";

// Gives -1 when the result holds no double, which fails the checks against 0 below. Failures are
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value.
double double_of(const std::string& key) {
  item_result result;
  EXPECT_EQ(SUCCEED, netfs_test::evaluate(key, result))
      << key << ": " << (result_message(result) ? *result_message(result) : "");
  const double* value = result_as_double(result);
  return value != nullptr ? *value : -1;
}

std::string user_name() {
  wchar_t name[256];
  // GetUserNameW takes the size in characters, not bytes, and the terminating null counts.
  DWORD size = 256;
  return GetUserNameW(name, &size) ? wide_to_utf8(name) : std::string();
}

// Puts the optional entry points in place as the agent does at start-up, and
// restores them afterwards.
class WindowsProcessSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the first pointer is overwritten, so that TearDown also undoes what a test
    // itself sets to nullptr.
    saved_ = optional_functions;
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    optional_functions.get_process_io_counters = reinterpret_cast<decltype(optional_functions.get_process_io_counters)>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "GetProcessIoCounters")));
    // LoadLibraryW loads the library if the process does not have it yet, which GetModuleHandleW
    // would not do. Should an entry point be absent, GetProcAddress gives null, the same state
    // that MissingEntryPointsFailTheirAttributes sets up by hand.
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    optional_functions.get_gui_resources = reinterpret_cast<decltype(optional_functions.get_gui_resources)>(
        reinterpret_cast<void*>(GetProcAddress(user32, "GetGuiResources")));
  }
  void TearDown() override { optional_functions = saved_; }

 private:
  optional_functions_t saved_;
};

TEST_F(WindowsProcessSource, FindsItselfIgnoringCase) {
  // At least this program and one other process must be running.
  EXPECT_GE(uint_of("proc.num[]"), 2u);
  const uint64_t self = uint_of(std::string("proc.num[") + kSelf + "]");
  // A lower bound only, as other copies of this program may be running at the same time.
  EXPECT_GE(self, 1u);
  EXPECT_EQ(self, uint_of("proc.num[PROC_SERVICE_ITEMS_TEST.EXE]"));
  EXPECT_EQ(0u, uint_of("proc.num[proc_service_items_test]"));
  const std::string user = user_name();
  // An empty user would switch the owner filter off, and the check below would then pass without
  // testing it.
  ASSERT_FALSE(user.empty());
  EXPECT_GE(uint_of(std::string("proc.num[") + kSelf + "," + user + "]"), 1u);
  EXPECT_EQ(0u, uint_of(std::string("proc.num[") + kSelf + ",nobody]"));
}

TEST_F(WindowsProcessSource, ReadsTheFiguresOfItself) {
  const std::string self = std::string("proc_info[") + kSelf;
  EXPECT_GT(double_of(self + ",wkset,max]"), 0);
  EXPECT_GT(double_of(self + ",vmsize]"), 0);
  EXPECT_GE(double_of(self + ",pf,sum]"), 0);
  // The largest of one is compared with the smallest of the other, so the relation does not depend
  // on which of several processes of this name is looked at.
  EXPECT_GE(double_of(self + ",cpu_time,max]"), double_of(self + ",ktime,min]"));
  // These figures may well be 0, so the check only asks that each can be read.
  for (const char* attribute : {"gdiobj", "userobj", "io_read_b", "io_read_op", "io_write_b", "io_write_op",
                                "io_other_b", "io_other_op", "utime"}) {
    EXPECT_GE(double_of(self + "," + attribute + "]"), 0) << attribute;
  }
  EXPECT_EQ(0, double_of("proc_info[nosuch.exe,wkset,max]"));
}

TEST_F(WindowsProcessSource, MissingEntryPointsFailTheirAttributes) {
  const std::string self = std::string("proc_info[") + kSelf;
  optional_functions.get_process_io_counters = nullptr;
  optional_functions.get_gui_resources = nullptr;
  for (const char* attribute : {"gdiobj", "userobj", "io_read_b", "io_other_op"}) {
    // The message is that of a failed read, not the one for an attribute the platform lacks. The
    // temporary string behind c_str lives until the end of the full expression, and so for the
    // whole call.
    netfs_test::check_case({(self + "," + attribute + "]").c_str(), "Cannot obtain process information."});
  }
  // Nothing is read when nothing matches.
  EXPECT_EQ(0, double_of("proc_info[nosuch.exe,io_read_b]"));
  // The working set does not depend on the two cleared entry points and must still be readable.
  EXPECT_GT(double_of(self + ",wkset]"), 0);
}

TEST(WindowsServiceManager, AnswersForMissingAndPresentServices) {
  const netfs_test::item_case cases[] = {
      {"service.info[NoSuchService]", nullptr, RESULT_UINT64, 255},
      {"service.info[NoSuchService,state]", nullptr, RESULT_UINT64, 255},
      {"service.info[NoSuchService,path]", "Cannot find the specified service."},
      {"service_state[NoSuchService]", nullptr, RESULT_UINT64, 255},
      {"services[,,a,b]", "Too many parameters."},
  };
  for (const auto& c : cases) netfs_test::check_case(c);
  // Every service the list names is in discovery too, with a state of its own.
  const std::string list = netfs_test::string_of("services");
  const std::string json = netfs_test::string_of("service.discovery");
  const auto names = netfs_test::discovery_values(json, "{#SERVICE.NAME}");
  // Without this an empty discovery would skip the loop below and pass unnoticed.
  ASSERT_FALSE(names.empty()) << json;
  for (const std::string& name : names) {
    // The black-box test of these items installs and removes services of its own meanwhile.
    if (name.rfind("TrvTest", 0) == 0) continue;
    // The newline keeps a name from matching merely as the beginning of a longer one.
    EXPECT_NE(std::string::npos, list.find(name + "\n")) << name;
    // The state codes run from 0 to 7, so the bound rejects 255, the answer for a service that
    // could not be found.
    EXPECT_LT(uint_of("service_state[" + name + "]"), 8u) << name;
  }
}

}  // namespace
