/*
 * Runs shell commands through evaluate_item, by system.run and by user parameters, and compares
 * the output or the refusal message. The keys cmd.pair and cmd.fixed are not defined here: they
 * must be in the process-wide registry before the first test, as must the built-in items.
 */
#include <gtest/gtest.h>

#include <string>

#include "trv/common.h"
#include "trv/settings.h"
#include "trv/sysinfo.h"

namespace {

struct RunCase {
  const char* key;
  int status;
  const char* text;     // the text value on success
  const char* message;  // the message on failure
};

// The table runs as suite Keys/SystemRun, so the plain test further down can share the name
// without sharing this fixture.
class SystemRun : public ::testing::TestWithParam<RunCase> {};

// The key comes from the agent itself here, so that remote commands need not be enabled.
TEST_P(SystemRun, GivesOutputOrMessage) {
  const RunCase& c = GetParam();
  trv_settings().timeout = 10;
  item_result result;
  ASSERT_EQ(c.status, evaluate_item(c.key, EVAL_LOCAL, result)) << c.key;
  if (c.status == SUCCEED) {
    // Equality, not a bit test: the output must be stored as text and as no other kind.
    EXPECT_EQ(RESULT_TEXT, result.kinds) << c.key;
    EXPECT_EQ(c.text, *result_as_text(result)) << c.key;
  } else {
    ASSERT_NE(nullptr, result_message(result)) << c.key;
    EXPECT_EQ(c.message, *result_message(result)) << c.key;
  }
}

// A missing or empty second parameter acts as wait, and the mode names are case-sensitive. In
// cmd.pair[only] the template $1-$2 has no second value, so $2 becomes empty and the output is
// "only-".
INSTANTIATE_TEST_SUITE_P(
    Keys, SystemRun,
    ::testing::Values(RunCase{"system.run[echo test]", SUCCEED, "test", nullptr},
                      RunCase{"system.run[echo test,wait]", SUCCEED, "test", nullptr},
                      RunCase{"system.run[echo test,]", SUCCEED, "test", nullptr},
                      RunCase{"system.run[echo a,nowait,x]", NOTSUPPORTED, nullptr, "Too many parameters."},
                      RunCase{"system.run[]", NOTSUPPORTED, nullptr, "Invalid first parameter."},
                      RunCase{"system.run[,wait]", NOTSUPPORTED, nullptr, "Invalid first parameter."},
                      RunCase{"system.run[echo a,NOWAIT]", NOTSUPPORTED, nullptr, "Invalid second parameter."},
                      RunCase{"system.run[echo a,Wait]", NOTSUPPORTED, nullptr, "Invalid second parameter."},
                      // Two parameters in the user parameter's template, the second unused.
                      RunCase{"cmd.pair[left,right]", SUCCEED, "left-right", nullptr},
                      RunCase{"cmd.pair[only]", SUCCEED, "only-", nullptr},
                      RunCase{"cmd.pair[a&b,c]", NOTSUPPORTED, nullptr,
                              "Special characters \"\\, ', \", `, *, ?, [, ], {, }, ~, $, !, &, ;, (, ), <, >, |, #, "
                              "@, 0x0a\" are not allowed in the parameters."}));

// With nowait the result is the number 1 in place of the command's output.
TEST(SystemRun, NowaitGivesOneAtOnce) {
  item_result result;
  ASSERT_EQ(SUCCEED, evaluate_item("system.run[echo started,nowait]", EVAL_LOCAL, result));
  EXPECT_EQ(RESULT_UINT64, result.kinds);
  EXPECT_EQ(1u, result.uint_value);
}

// Flags are 0 here: a user parameter's command runs without EVAL_LOCAL.
TEST(UserParameter, RunsItsCommand) {
  trv_settings().timeout = 10;
  item_result result;
  ASSERT_EQ(SUCCEED, evaluate_item("cmd.fixed", 0, result));
  EXPECT_EQ("fixed output", *result_as_text(result));
}

}  // namespace
