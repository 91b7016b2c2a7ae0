// The Linux process source as /proc answers: this test program itself, a child with
// an awkward name, and the figures that have no meaning here.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "item_eval.h"

namespace {

using netfs_test::uint_of;

// The kernel keeps only the first 15 characters of this program's name; the
// source finds the rest through the executable.
constexpr const char* kSelf = "proc_service_items_test";

double double_of(const std::string& key) {
  item_result result;
  EXPECT_EQ(SUCCEED, netfs_test::evaluate(key, result))
      << key << ": " << (result_message(result) ? *result_message(result) : "");
  const double* value = result_as_double(result);
  return value != nullptr ? *value : -1;
}

std::string user_name() {
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

TEST(LinuxProcessSource, FindsItselfByItsFullName) {
  EXPECT_GE(uint_of("proc.num[]"), 2u);
  EXPECT_GE(uint_of(std::string("proc.num[") + kSelf + "]"), 1u);
  EXPECT_EQ(0u, uint_of("proc.num[proc_service_it]"));
  EXPECT_EQ(0u, uint_of("proc.num[PROC_SERVICE_ITEMS_TEST]"));
  EXPECT_GE(uint_of(std::string("proc.num[") + kSelf + "," + user_name() + "]"), 1u);
  EXPECT_EQ(0u, uint_of(std::string("proc.num[") + kSelf + ",no-such-user-here]"));
}

TEST(LinuxProcessSource, ReadsTheFiguresOfItself) {
  const std::string self = std::string("proc_info[") + kSelf;
  const double wkset = double_of(self + ",wkset,max]");
  EXPECT_GT(wkset, 0);
  EXPECT_GE(double_of(self + ",vmsize,max]"), wkset);
  EXPECT_GT(double_of(self + ",pf,max]"), 0);
  EXPECT_GE(double_of(self + ",cpu_time,max]"), double_of(self + ",utime,min]"));
  EXPECT_GE(double_of(self + ",ktime,sum]"), 0);
  EXPECT_GT(double_of(self + ",io_read_b,max]"), 0);  // it read its own /proc files
  EXPECT_GT(double_of(self + ",io_read_op,max]"), 0);
  EXPECT_GE(double_of(self + ",io_write_op,max]"), 0);
  EXPECT_EQ(0, double_of("proc_info[no such process here,wkset,max]"));
  for (const char* attribute : {"gdiobj", "userobj", "io_other_b", "io_other_op"}) {
    const std::string name(attribute);
    netfs_test::check_case({(self + "," + name + "]").c_str(),
                            ("Attribute \"" + name + "\" is not supported on this platform.").c_str()});
  }
}

TEST(LinuxProcessSource, NamesWithSpacesAndParentheses) {
  // Unique to this run: the suites of a build may run side by side.
  const std::string name = "t) " + std::to_string(getpid() % 1000000) + " (";
  const std::string quoted = "\"" + name + "\"";
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    prctl(PR_SET_NAME, name.c_str());
    alarm(120);  // never outlives a failed test for long
    for (;;) pause();
  }
  // The child renames itself right away; the wait is bounded all the same.
  uint64_t count = 0;
  for (int attempt = 0; attempt < 500 && count == 0; ++attempt) {
    count = uint_of("proc.num[" + quoted + "]");
    if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(1u, count);
  EXPECT_GT(double_of("proc_info[" + quoted + ",pf,sum]"), 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // A walk is shared for a moment by the items that follow it: the end shows after it.
  for (int attempt = 0; attempt < 500 && count != 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = uint_of("proc.num[" + quoted + "]");
  }
  EXPECT_EQ(0u, count);
}

}  // namespace
