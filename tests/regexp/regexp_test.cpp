// Matching, finding and substituting with plain patterns. Every case runs on both
// targets and must give the same result on each.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include "printable.h"
#include "trv/common.h"
#include "trv/regexp.h"

namespace {

// The patterns in these tests do not start with "@", so no set is looked up and an empty list is
// enough.
const regexp_list kNoSets;

// A null template means that none was given. In the rows a null or an empty template yields the
// whole text, not the matched part.
struct substitute_case {
  const char* text;
  const char* pattern;
  const char* output_template;
  const char* expected;  // nullptr: no result
};

void PrintTo(const substitute_case& c, std::ostream* os) {
  *os << "text=" << printable(c.text) << " pattern=" << printable(c.pattern)
      << " template=" << (c.output_template != nullptr ? printable(c.output_template) : "(none)");
}

class RegexpSubstitute : public ::testing::TestWithParam<substitute_case> {};

// Each row runs through both entry points, which must agree on success and on the text produced.
TEST_P(RegexpSubstitute, Expands) {
  const substitute_case& c = GetParam();
  std::optional<std::string> result = trv_regexp_substitute(c.text, c.pattern, c.output_template);
  if (c.expected == nullptr) {
    // The message is evaluated only when the expectation fails, which is when the result holds a
    // value to print.
    EXPECT_FALSE(result.has_value()) << *result;
  } else {
    // ASSERT and not EXPECT, because the next line reads the value.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(c.expected, *result);
  }

  // The list matcher with a plain pattern gives the same output.
  std::string output = "untouched";
  const int rc = regexp_list_match_output(kNoSets, c.text, c.pattern, TRV_MATCH_CASE, c.output_template, &output);
  EXPECT_EQ(c.expected != nullptr ? SUCCEED : FAIL, rc);
  // On failure the string must keep what it held before the call, not be cleared.
  EXPECT_EQ(c.expected != nullptr ? c.expected : "untouched", output);
}

// In a template "\0" is the whole match and "\1" to "\9" are groups. "\@" gives group 1, drops the
// literal text before it and fails without that group: "a\@b" with group "e" gives "eb". A doubled
// backslash gives one, and other sequences such as "\q" stay as they are. A negated bracket does
// not take a newline, so "x[^a]*" on "x1\n2y" stops at "x1". Inside brackets a backslash is an
// ordinary character. Matching goes by bytes, so "." takes only the first byte of a two-byte
// letter.
INSTANTIATE_TEST_SUITE_P(
    Table, RegexpSubstitute,
    ::testing::Values(
        substitute_case{"error", "(e+)r", "\\1", "e"}, substitute_case{"error", "(e+)r", "x\\0y", "xery"},
        substitute_case{"error", "(e+)r", "a\\@b", "eb"}, substitute_case{"error", "er", "\\@", nullptr},
        substitute_case{"error", "er", "\\1", ""}, substitute_case{"error", "(e+)r", "\\\\n", "\\n"},
        substitute_case{"error", "(e+)r", "\\q", "\\q"}, substitute_case{"error", "(e+)r", "end\\", "end\\"},
        substitute_case{"error", "(e+)r", nullptr, "error"}, substitute_case{"error", "(e+)r", "", "error"},
        substitute_case{"error", "x", "\\0", nullptr},
        // A group that does not take part gives nothing; "\@" on it fails.
        substitute_case{"ac", "a(b)?c", "[\\1]", "[]"}, substitute_case{"ac", "a(b)?c", "\\@", nullptr},
        substitute_case{"ac", "(a)|(b)", "1=\\1 2=\\2", "1=a 2="},
        substitute_case{"abcdefghij", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "\\9\\1\\0",
                        "iaabcdefghij"},
        substitute_case{"key=value; other", "([a-z]+)=([a-z]+)", "\\2 <- \\1", "value <- key"},
        substitute_case{"x \\ y", "\\\\", "[\\0]", "[\\]"},
        substitute_case{"a\\b", "(a)\\\\(b)", "\\2\\\\\\1", "b\\a"},
        // Newline-sensitive: "." and "^"/"$" stop at line ends.
        substitute_case{"first\nsecond", "^s.*$", "\\0", "second"},
        substitute_case{"first\nsecond", "t.s", "\\0", nullptr},
        substitute_case{"first\nsecond", "t[^x]s", "\\0", nullptr},
        substitute_case{"first\nsecond", "first$", "<\\0>", "<first>"},
        substitute_case{"a\nb", "a[^x-]b", "\\0", nullptr}, substitute_case{"a-b", "a[^x-]b", "\\0", nullptr},
        substitute_case{"a+b", "a[^x-]b", "\\0", "a+b"}, substitute_case{"a\nb", "a[^]x]b", "\\0", nullptr},
        substitute_case{"a]b", "a[^]x]b", "\\0", nullptr}, substitute_case{"a.b", "a[^]x]b", "\\0", "a.b"},
        substitute_case{"a\nb", "a[^[:alpha:]]b", "\\0", nullptr},
        substitute_case{"a1b", "a[^[:alpha:]]b", "\\0", "a1b"},
        substitute_case{"x1\n2y", "x[^a]*", "\\0", "x1"}, substitute_case{"a\\b", "a[\\]b", "\\0", "a\\b"},
        // Leftmost-longest matching of the whole expression.
        substitute_case{"xyz abcabc", "(abc|abcabc)", "\\1", "abcabc"},
        substitute_case{"aaa", "a*", "\\0", "aaa"}, substitute_case{"bbb", "a*", "[\\0]", "[]"},
        substitute_case{"Value: 42 ms", "([0-9]+) *(ms|s)", "\\1\\2", "42ms"},
        substitute_case{"CPU", "cpu", "\\0", nullptr},
        substitute_case{"alpha beta", "[[:alpha:]]+ ([[:alpha:]]{2})", "\\1", "be"},
        substitute_case{"caf\xc3\xa9", "f(.)", "\\1", "\xc3"}));

// The position is a byte offset from the start of the text. The length is not looked at when the
// position is -1.
struct find_case {
  const char* text;
  const char* pattern;
  long long position;  // -1: no match
  size_t length;
};

void PrintTo(const find_case& c, std::ostream* os) {
  *os << "text=" << printable(c.text) << " pattern=" << printable(c.pattern);
}

class RegexpFind : public ::testing::TestWithParam<find_case> {};

TEST_P(RegexpFind, FindsTheFirstMatch) {
  const find_case& c = GetParam();
  // A value that no row expects, so a find that leaves the length unset is noticed.
  size_t length = 12345;
  const char* found = trv_regexp_find(c.text, c.pattern, &length);
  if (c.position < 0) {
    EXPECT_EQ(nullptr, found);
    EXPECT_EQ(FAIL, regexp_list_match(kNoSets, c.text, c.pattern, TRV_MATCH_CASE));
  } else {
    ASSERT_NE(nullptr, found);
    // The result points into the text that was passed, not into a copy, so the subtraction gives
    // the offset.
    EXPECT_EQ(c.position, found - c.text);
    EXPECT_EQ(c.length, length);
    EXPECT_EQ(SUCCEED, regexp_list_match(kNoSets, c.text, c.pattern, TRV_MATCH_CASE));
  }
}

// In "2024-01-05" the pattern also fits "24-01" at offset 2, but "$" rejects it there, and the
// match is "01-05" at 5. "y*" on "xx" matches the empty string at 0, which is a match of length 0
// and not a failure. The last four rows hold patterns that do not compile, and they must behave
// like patterns that do not match.
INSTANTIATE_TEST_SUITE_P(
    Table, RegexpFind,
    ::testing::Values(find_case{"abc", "b", 1, 1}, find_case{"abc", "x", -1, 0}, find_case{"abcabc", "c", 2, 1},
                      find_case{"one two", "t[a-z]+", 4, 3}, find_case{"a\nb\nc", "^b$", 2, 1},
                      find_case{"ab\ncd", "b.c", -1, 0}, find_case{"ABC", "b", -1, 0},
                      find_case{"xx", "y*", 0, 0}, find_case{"2024-01-05", "[0-9]{2}-[0-9]{2}$", 5, 5},
                      find_case{"a+b", "a\\+b", 0, 3}, find_case{"tab\there", "\t", 3, 1},
                      find_case{"(", "(", -1, 0}, find_case{"abc", "a{2,1}", -1, 0},
                      find_case{"abc", "[z-a]", -1, 0}, find_case{"abc", "a)", -1, 0}));

// The text is the same "(" as the pattern, so falling back to a literal comparison would show up
// as a match. The valid patterns in between check that a failed compilation leaves nothing behind
// that spoils the next one.
TEST(Regexp, InvalidPatternMatchesNothingAndTheNextOneCompiles) {
  EXPECT_EQ(nullptr, trv_regexp_find("(", "(", nullptr));
  EXPECT_EQ(FAIL, regexp_list_match(kNoSets, "(", "(", TRV_MATCH_CASE));
  EXPECT_FALSE(trv_regexp_substitute("(", "(", "\\0").has_value());
  EXPECT_NE(nullptr, trv_regexp_find("a(b", "\\(", nullptr));
  EXPECT_EQ(SUCCEED, regexp_list_match(kNoSets, "abc", "b", TRV_MATCH_CASE));
  EXPECT_EQ("b", trv_regexp_substitute("abc", "b", "\\0").value_or("none"));
  // The same invalid pattern again, after a valid one, still matches nothing.
  EXPECT_EQ(FAIL, regexp_list_match(kNoSets, "(", "(", TRV_MATCH_CASE));
}

TEST(Regexp, CachedPatternsKeepTheirFlags) {
  // The same pattern text with other flags is compiled again, not reused.
  EXPECT_EQ(FAIL, regexp_list_match(kNoSets, "ERROR", "error", TRV_MATCH_CASE));
  // The order case, any case, case catches reuse in both directions: a cache that looked at the
  // pattern text alone would repeat the first answer here.
  EXPECT_EQ(SUCCEED, regexp_list_match(kNoSets, "ERROR", "error", TRV_MATCH_ANY_CASE));
  EXPECT_EQ(FAIL, regexp_list_match(kNoSets, "ERROR", "error", TRV_MATCH_CASE));
  // trv_regexp_find takes no case flag and matches with case, even after the same text was
  // compiled to ignore it.
  EXPECT_EQ(nullptr, trv_regexp_find("ERROR", "error", nullptr));

  std::string output;
  EXPECT_EQ(SUCCEED, regexp_list_match_output(kNoSets, "ERROR 7", "error ([0-9])", TRV_MATCH_ANY_CASE, "\\1", &output));
  EXPECT_EQ("7", output);
  EXPECT_FALSE(trv_regexp_substitute("ERROR 7", "error ([0-9])", "\\1").has_value());

  // Many lines against one pattern, the way log items use it.
  int matched = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string line = "line " + std::to_string(i);
    if (regexp_list_match(kNoSets, line.c_str(), "[05]$", TRV_MATCH_CASE) == SUCCEED) ++matched;
  }
  // One number in five ends in 0 or 5, which makes 200 of the 1000 lines.
  EXPECT_EQ(200, matched);
}

// An unanchored pattern that does not match one long line: a matcher that tries it
// again from every position takes time in the square of the length (seconds at
// 64 KB, minutes at the 256 KB of a log record); one that runs over the text once
// takes milliseconds. Every search must give its answer; the wait for them is
// bounded, and a search that is still running then fails the program.
TEST(Regexp, LongLinesWithoutAMatchAreSearchedOnce) {
  // The searches run on a thread of their own so that this one can stop waiting for them.
  // launch::async is needed: a deferred task would not start until get() is called.
  auto searches = std::async(std::launch::async, [] {
    int answers = 0;
    for (const size_t kilobytes : {64, 256, 1024}) {
      const std::string line(kilobytes * 1024, 'a');
      // The lines hold nothing but "a", so the "b", "c" or digit that each pattern needs at its
      // end is missing. "(a|aa)*c" adds many ways to split the same run, and "a.*a.*b" has two
      // open repeats.
      for (const char* pattern : {"a.*b", "(a|aa)*c", "[[:alpha:]]+[0-9]", "a.*a.*b"}) {
        // A search counts only if the find and the substitution both report no match, so one wrong
        // answer lowers the total.
        if (trv_regexp_find(line.c_str(), pattern, nullptr) == nullptr &&
            !trv_regexp_substitute(line.c_str(), pattern, "\\0").has_value()) {
          ++answers;
        }
      }
    }
    // Called here because the searches ran on this worker thread, and before that thread ends.
    trv_regexp_release_thread_cache();
    return answers;
  });
  if (searches.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "matching long lines did not end within 60 s\n");
    std::_Exit(1);  // the search cannot be interrupted; waiting for it would hang the program
  }
  // Three lengths times four patterns make 12.
  EXPECT_EQ(12, searches.get());
}

// What every match must contain; nothing where that is not certain.
TEST(Regexp, RequiredLiteral) {
  const struct {
    const char* pattern;
    const char* literal;
  } cases[] = {
      {"ERROR.*timed out", "timed out"}, {"abc", "abc"}, {"ab*c", "a"}, {"ab+c", "ab"},
      {"colou?r", "colo"}, {"x{2,}yz", "yz"}, {"a{0,3}bc", "bc"}, {"(x|y)abc", "abc"},
      {"[0-9]+ ms$", " ms"}, {"\\.log", ".log"}, {"ab\\sd", "ab"}, {"a\\+b", "a+b"},
      {"[]ab]cd", "cd"}, {"[[:alpha:]]+xy", "xy"}, {"^err(or)?", "err"},
      {"a|b", ""}, {"abc|x", ""}, {"", ""}, {"(", ""}, {"*a", ""}, {"a{2", ""}, {"a)", ""},
      {"ab\\1", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.literal, trv_regexp_required_literal(c.pattern)) << c.pattern;
}

TEST(Regexp, CaseFlagZeroIgnoresCase) {
  EXPECT_EQ(SUCCEED, regexp_list_match(kNoSets, "Disk FULL", "disk full", TRV_MATCH_ANY_CASE));
  EXPECT_EQ(FAIL, regexp_list_match(kNoSets, "Disk FULL", "disk full", TRV_MATCH_CASE));
  // Ignoring case extends to bracket ranges, so "[A-C]" takes the small letters too.
  EXPECT_EQ(SUCCEED, regexp_list_match(kNoSets, "abc", "[A-C]+", TRV_MATCH_ANY_CASE));
}

// Empty and null patterns are treated alike. There is no group to expand, so the template "\1" is
// passed over and the output is the whole text.
TEST(Regexp, EmptyPatternMatchesEveryText) {
  std::string output;
  EXPECT_EQ(SUCCEED, regexp_list_match_output(kNoSets, "abc", "", TRV_MATCH_CASE, "\\1", &output));
  EXPECT_EQ("abc", output);
  EXPECT_EQ(SUCCEED, regexp_list_match_output(kNoSets, "abc", nullptr, TRV_MATCH_CASE, nullptr, &output));
  EXPECT_EQ(SUCCEED, regexp_list_match(kNoSets, "", "", TRV_MATCH_CASE));
}

// A null text is a defined input: both calls report no match instead of reading it.
TEST(Regexp, AbsentTextMatchesNothing) {
  EXPECT_FALSE(trv_regexp_substitute(nullptr, "a", "\\0").has_value());
  EXPECT_EQ(nullptr, trv_regexp_find(nullptr, "a", nullptr));
}

// Calls the expansion with hand-made groups, without a matcher. Offsets are half-open, so {2, 8}
// is "234567" and {3, 5} is "34"; -1 marks a group that took no part.
TEST(Regexp, ExpandOutputTemplateDirectly) {
  const char* text = "0123456789";
  trv_regmatch groups[3];
  groups[0] = {2, 8};
  groups[1] = {3, 5};
  groups[2] = {-1, -1};
  // Group 2 took no part and group 3 lies beyond the count of 3; both expand to nothing, which
  // leaves the two bars at the end.
  EXPECT_EQ("34|234567||", expand_output_template(text, "\\1|\\0|\\2|\\3", groups, 3).value_or("none"));
  EXPECT_EQ("0123456789", expand_output_template(text, "", groups, 3).value_or("none"));
  EXPECT_EQ("34!", expand_output_template(text, "drop \\@!", groups, 3).value_or("none"));
  // Each "\@" drops the literal text just before it, so "a" and "b" both vanish and group 1
  // appears twice.
  EXPECT_EQ("3434", expand_output_template(text, "a\\@b\\@", groups, 3).value_or("none"));
  // The count decides, not the array: with a count of 1 there is no group 1, although groups[1] is
  // filled.
  EXPECT_FALSE(expand_output_template(text, "\\@", groups, 1).has_value());
}

}  // namespace
