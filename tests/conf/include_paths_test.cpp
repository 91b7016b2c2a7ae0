/*
 * Exercises the two helpers that deal with wildcard paths: glob_matches, which compares a name
 * with a pattern, and split_glob, which cuts a path value into a base and an optional pattern.
 * Table rows drive most of the checks, and each row runs as a test of its own. Values for
 * split_glob go through native first, so rows written with "/" suit the platform under test. Plain
 * tests after the tables cover the wording of the errors and the root directory, whose form
 * differs between platforms.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "trv/common.h"
#include "trv/conf.h"

namespace {

// The name comes first and the pattern second. Both are plain C strings, so a row with the two
// swapped still compiles and quietly tests something else.
struct glob_case {
  const char* name;
  const char* pattern;
  bool matches;
};

class GlobMatches : public testing::TestWithParam<glob_case> {};

TEST_P(GlobMatches, MatchesIgnoringCase) {
  const glob_case& c = GetParam();
  // The streamed pair identifies the failing row, because glob_case has no printer and gtest would
  // show its raw bytes.
  EXPECT_EQ(glob_matches(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
}

// A star may stand for nothing, so ".conf" matches "*.conf". In "abcbc" against "a*bc" the first
// "bc" leaves text over, so the star has to grow to take "bc" before the end matches. "a" fails
// "a*a" because one letter cannot serve both sides of the star. A question mark is an ordinary
// character here: "a?c" matches itself but not "abc".
INSTANTIATE_TEST_SUITE_P(
    Table, GlobMatches,
    testing::Values(glob_case{"a.conf", "*.conf", true}, glob_case{"A.CONF", "*.conf", true},
                    glob_case{"a.conf", "*.CoNf", true}, glob_case{".conf", "*.conf", true},
                    glob_case{"a.conf.bak", "*.conf", false}, glob_case{"a.con", "*.conf", false},
                    glob_case{"anything", "*", true}, glob_case{"", "*", true}, glob_case{"x", "**", true},
                    glob_case{"agent.conf", "agent*", true}, glob_case{"Agent.conf", "AGENT*", true},
                    glob_case{"xagent.conf", "agent*", false}, glob_case{"abc", "a*b*c", true},
                    glob_case{"ac", "a*b*c", false}, glob_case{"abcbc", "a*bc", true},
                    glob_case{"aXbYc", "a*b*c", true}, glob_case{"abc", "abc", true},
                    glob_case{"ABC", "abc", true}, glob_case{"abcd", "abc", false},
                    glob_case{"ab", "a**b", true}, glob_case{"a", "a*a", false}, glob_case{"aa", "a*a", true},
                    glob_case{"a?c", "a?c", true}, glob_case{"abc", "a?c", false},
                    glob_case{"one.two.conf", "*.two.*", true}, glob_case{"x.conf", "*.conf*", true}));

// What split_glob makes of an Include value, written with "/" and turned into the
// platform's separator (so the same table holds on both targets).
struct split_case {
  const char* value;
  // Bare SUCCEED and FAIL are status codes here, not gtest's assertion macros, which are written
  // with parentheses.
  int status;
  // Compared only when status is SUCCEED; the empty text in the FAIL rows is a filler.
  const char* base;
  const char* pattern;  // nullptr: no pattern
};

std::string native(const char* text) {
  std::string result = text;
  // preferred_separator is a wchar_t on Windows, hence the cast; both "/" and "\" fit in a char.
  const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
  for (char& c : result) {
    if (c == '/') c = separator;
  }
  return result;
}

class SplitGlob : public testing::TestWithParam<split_case> {};

TEST_P(SplitGlob, CutsBaseAndPattern) {
  const split_case& c = GetParam();
  // Starts as non-empty text so that the row with an empty value, which expects an empty base,
  // passes only if split_glob really writes it.
  std::string base = "unchanged";
  std::optional<std::string> pattern;
  // gtest allows one stderr capture at a time, so the capture is closed right after the call,
  // before an assertion can leave the test.
  testing::internal::CaptureStderr();
  const int status = split_glob(native(c.value), base, pattern);
  const std::string printed = testing::internal::GetCapturedStderr();
  // Stops at a wrong status, since the outputs would then mean nothing, and shows what split_glob
  // printed.
  ASSERT_EQ(status, c.status) << c.value << ": " << printed;
  if (status != SUCCEED) return;
  EXPECT_EQ(base, native(c.base)) << c.value;
  EXPECT_EQ(pattern.has_value(), c.pattern != nullptr) << c.value;
  // The check above does not end the test on a mismatch, so this guard keeps an empty optional
  // from being dereferenced and a null pattern from being compared as text.
  if (pattern.has_value() && c.pattern != nullptr) {
    EXPECT_EQ(*pattern, c.pattern) << c.value;
  }
}

// A trailing separator decides the outcome: "/etc/conf.d" has no pattern, while "/etc/conf.d/"
// gives the same base with "*". Doubled separators before the last component collapse, so they do
// not show up in the base. A star in an earlier component and a relative value are refused, yet an
// empty value succeeds with an empty base and no pattern.
INSTANTIATE_TEST_SUITE_P(Table, SplitGlob,
                         testing::Values(split_case{"/etc/agent.conf", SUCCEED, "/etc/agent.conf", nullptr},
                                         split_case{"/etc/conf.d", SUCCEED, "/etc/conf.d", nullptr},
                                         split_case{"/etc/conf.d/", SUCCEED, "/etc/conf.d", "*"},
                                         split_case{"/etc/conf.d//", SUCCEED, "/etc/conf.d", "*"},
                                         split_case{"/etc/conf.d/*.conf", SUCCEED, "/etc/conf.d", "*.conf"},
                                         split_case{"/etc/conf.d//*.conf", SUCCEED, "/etc/conf.d", "*.conf"},
                                         split_case{"/etc/conf.d/a*b*", SUCCEED, "/etc/conf.d", "a*b*"},
                                         split_case{"/etc/*/x.conf", FAIL, "", nullptr},
                                         split_case{"*.conf", FAIL, "", nullptr},
                                         split_case{"", SUCCEED, "", nullptr}));

// Plain tests register as "SplitGlob", but the table rows register as "Table/SplitGlob", so the
// filter "SplitGlob.*" picks up only the plain ones.
TEST(SplitGlob, MessagesNameTheValue) {
  std::string base;
  std::optional<std::string> pattern;
  const std::string not_last = native("/etc/*/x.conf");
  testing::internal::CaptureStderr();
  EXPECT_EQ(split_glob(not_last, base, pattern), FAIL);
  // Searching for a substring leaves room for other text before the message, while the newline in
  // the expected text pins where the line ends.
  EXPECT_NE(testing::internal::GetCapturedStderr().find(not_last + ": glob pattern should be the last component of the path\n"),
            std::string::npos);

  testing::internal::CaptureStderr();
  EXPECT_EQ(split_glob("*.conf", base, pattern), FAIL);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("*.conf: path should be absolute\n"), std::string::npos);
}

// A root directory keeps its separator so that "<root>*" lists the root.
TEST(SplitGlob, RootKeepsItsSeparator) {
  std::string base;
  std::optional<std::string> pattern;
  // An ordinary run-time test, so both branches have to compile on each platform though only one
  // of them runs.
  if (std::filesystem::path::preferred_separator == '/') {
    ASSERT_EQ(split_glob("/*", base, pattern), SUCCEED);
    EXPECT_EQ(base, "/");
    // value_or turns a missing pattern into a normal mismatch instead of reading an empty
    // optional.
    EXPECT_EQ(pattern.value_or(""), "*");
    // A lone root is also a value with a trailing separator, so it gets "*" like "/etc/conf.d/",
    // but trimming the separator here would leave an empty base.
    ASSERT_EQ(split_glob("/", base, pattern), SUCCEED);
    EXPECT_EQ(base, "/");
    EXPECT_EQ(pattern.value_or(""), "*");
  } else {
    // Without its separator the base would be "C:", which on Windows means the current directory
    // of that drive and not its root.
    ASSERT_EQ(split_glob("C:\\*", base, pattern), SUCCEED);
    EXPECT_EQ(base, "C:\\");
    EXPECT_EQ(pattern.value_or(""), "*");
    ASSERT_EQ(split_glob("C:\\", base, pattern), SUCCEED);
    EXPECT_EQ(base, "C:\\");
    EXPECT_EQ(pattern.value_or(""), "*");
    ASSERT_EQ(split_glob("C:\\*.conf", base, pattern), SUCCEED);
    EXPECT_EQ(base, "C:\\");
  }
}

}  // namespace
