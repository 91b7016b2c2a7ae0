/*
 * Checks the common name lookups and text helpers, and the exits taken on internal failures. The
 * lookups and helpers are compared in place. The exits run as death tests, where a child process
 * ends and its exit status and error output are matched.
 */
#include <gtest/gtest.h>

#include <string>

#include "trv/common.h"

namespace {

TEST(StatusNames, EveryValueAndUnknown) {
  EXPECT_STREQ("SUCCEED", trv_status_name(SUCCEED));
  EXPECT_STREQ("FAIL", trv_status_name(FAIL));
  EXPECT_STREQ("NOTSUPPORTED", trv_status_name(NOTSUPPORTED));
  EXPECT_STREQ("NETWORK_ERROR", trv_status_name(NETWORK_ERROR));
  EXPECT_STREQ("TIMEOUT_ERROR", trv_status_name(TIMEOUT_ERROR));
  EXPECT_STREQ("AGENT_ERROR", trv_status_name(AGENT_ERROR));
  EXPECT_STREQ("GATEWAY_ERROR", trv_status_name(GATEWAY_ERROR));
  EXPECT_STREQ("CONFIG_ERROR", trv_status_name(CONFIG_ERROR));
  // Values without a name give a printable text, not a null pointer.
  EXPECT_STREQ("unknown", trv_status_name(-8));
  EXPECT_STREQ("unknown", trv_status_name(1));
}

TEST(ProgramRoleNames, EveryValueAndUnknown) {
  EXPECT_STREQ("server", trv_program_role_name(1));
  EXPECT_STREQ("proxy", trv_program_role_name(2));
  EXPECT_STREQ("proxy", trv_program_role_name(4));
  EXPECT_STREQ("agent", trv_program_role_name(8));
  EXPECT_STREQ("sender", trv_program_role_name(16));
  EXPECT_STREQ("get", trv_program_role_name(32));
  // Each role is a single bit, and 3 combines two of them, so it has no name.
  EXPECT_STREQ("unknown", trv_program_role_name(3));
}

TEST(Strings, BoundedCopyAlwaysTerminates) {
  char buffer[4];
  // The result is the number of characters copied, 3, and not the source length of 6 that the BSD
  // strlcpy returns.
  EXPECT_EQ(3u, trv_strlcpy(buffer, "abcdef", sizeof(buffer)));
  EXPECT_STREQ("abc", buffer);
  EXPECT_EQ(2u, trv_strlcpy(buffer, "ab", sizeof(buffer)));
  EXPECT_STREQ("ab", buffer);
}

TEST(Strings, RightTrimAndFormat) {
  std::string text = "value\r\n\r\n";
  trv_rtrim(text, "\r\n");
  EXPECT_EQ("value", text);
  // The result has 3001 characters and must come back whole, however long the formatted text
  // grows.
  const std::string long_text(3000, 'x');
  EXPECT_EQ(long_text + "!", trv_format("%s!", long_text.c_str()));
}

TEST(ErrorPrint, ImpossibleFailureEndsWithStatusOne) {
  EXPECT_EXIT(TRV_IMPOSSIBLE_EXIT(), ::testing::ExitedWithCode(1),
              "ERROR \\[file:.*strings_test.cpp,line:.*\\] Something impossible has just happened\\.");
}

TEST(Memory, FailedAllocationEndsTheProgramWithTheMessage) {
#ifdef TRV_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator takes the place of the program's own";
#endif
  // The size is volatile so that the compiler cannot judge the allocation in advance, and the
  // write keeps it in use. 1 << 62 is the 4611686018427387904 in the expected message.
  EXPECT_EXIT(
      {
        volatile size_t huge = static_cast<size_t>(1) << 62;
        char* p = new char[huge];
        p[0] = 1;
      },
      ::testing::ExitedWithCode(1), "trv_malloc: out of memory\\. Requested 4611686018427387904 bytes\\.");
}

}  // namespace
