// The processor count over every processor group (systems with more than 64 logical
// processors), with stand-ins for the system's two answers.
#include <gtest/gtest.h>

#include "trv/win32/processor_count.h"

namespace {

WORD g_group_asked = 0;

DWORD WINAPI two_groups_of_64(WORD group) {
  g_group_asked = group;
  return group == ALL_PROCESSOR_GROUPS ? 128 : 64;
}

DWORD WINAPI failing_count(WORD) { return 0; }

TEST(ProcessorCount, CountsEveryProcessorGroup) {
  // The system information of a process tells its own group only: 64 of the 128.
  EXPECT_EQ(128, choose_processor_count(two_groups_of_64, 64));
  EXPECT_EQ(ALL_PROCESSOR_GROUPS, g_group_asked);
  // Without the function (before Windows 7), or when it fails, the system information.
  EXPECT_EQ(8, choose_processor_count(nullptr, 8));
  EXPECT_EQ(8, choose_processor_count(failing_count, 8));
}

TEST(ProcessorCount, AgreesWithTheSystemHere) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  // One processor group on the machines the tests run on.
  EXPECT_GE(logical_processor_count(), static_cast<int>(info.dwNumberOfProcessors));
  EXPECT_GT(logical_processor_count(), 0);
}

}  // namespace
