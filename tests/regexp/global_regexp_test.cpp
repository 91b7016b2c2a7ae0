// Named sets of global regular expressions and the substring tests.
#include <gtest/gtest.h>

#include <string>

#include "printable.h"
#include "trv/common.h"
#include "trv/regexp.h"

namespace {

// One row of the table below. The case flag is a plain int so that rows can hold values other than
// 0 and 1.
struct substring_case {
  const char* text;
  const char* substring;
  int case_sensitive;
  bool found;
};

// gtest finds PrintTo through the namespace of its argument, so it must stay in the same namespace
// as the struct; without it a failing row would be shown as raw bytes.
void PrintTo(const substring_case& c, std::ostream* os) {
  *os << "text=" << printable(c.text) << " substring=" << printable(c.substring) << " case=" << c.case_sensitive;
}

class SubstringMatch : public ::testing::TestWithParam<substring_case> {};

TEST_P(SubstringMatch, Finds) {
  const substring_case& c = GetParam();
  EXPECT_EQ(c.found, substring_match(c.text, c.substring, c.case_sensitive));
}

// An empty substring is found in any text, even an empty one, but only under flag 0 or 1: with 2
// or 7 nothing is found, not even "err" in "error". In "aab" the search for "ab" must start again
// at the second "a" after failing at the first. Ignoring case covers ASCII letters only, so the
// two bytes of an accented capital do not equal those of its small form, and brackets are ordinary
// characters here.
INSTANTIATE_TEST_SUITE_P(
    Table, SubstringMatch,
    ::testing::Values(substring_case{"error in module", "err", 1, true}, substring_case{"error", "ERR", 1, false},
                      substring_case{"error", "ERR", 0, true}, substring_case{"ERROR", "err", 0, true},
                      substring_case{"abc", "", 1, true}, substring_case{"", "", 0, true},
                      substring_case{"", "a", 1, false}, substring_case{"", "a", 0, false},
                      substring_case{"ab", "abc", 0, false}, substring_case{"aab", "ab", 0, true},
                      substring_case{"error", "err", 2, false}, substring_case{"error", "", 7, false},
                      substring_case{"CAF\xc3\x89", "caf\xc3\xa9", 0, false},
                      substring_case{"[X]", "[x]", 0, true}));

// The delimiter is part of the row because '\0' is a case of its own: it means that the list is
// not split.
struct list_case {
  const char* text;
  const char* list;
  char delimiter;
  bool found;
};

void PrintTo(const list_case& c, std::ostream* os) {
  *os << "text=" << printable(c.text) << " list=" << printable(c.list);
}

class SubstringListMatch : public ::testing::TestWithParam<list_case> {};

// One element found in the text is enough. The comparison is case-sensitive in each row, so the
// rows vary only the splitting.
TEST_P(SubstringListMatch, FindsAny) {
  const list_case& c = GetParam();
  EXPECT_EQ(c.found, substring_list_match(c.text, c.list, TRV_MATCH_CASE, c.delimiter));
}

// An empty element is found in any text, so "foo,,bar" and ",foo" match "nothing". What follows
// the last delimiter counts only if it is not empty: "foo," has the single element "foo", and an
// empty list has none. The list "," therefore has one empty element, the one before the comma, and
// matches "x". A list without its delimiter, such as "foo;bar" split at commas, is searched for as
// a whole.
INSTANTIATE_TEST_SUITE_P(
    Table, SubstringListMatch,
    ::testing::Values(list_case{"a bar here", "foo,bar", ',', true}, list_case{"a foo here", "foo,bar", ',', true},
                      list_case{"nothing", "foo,bar", ',', false}, list_case{"nothing", "foo,,bar", ',', true},
                      list_case{"nothing", ",foo", ',', true}, list_case{"nothing", "foo,", ',', false},
                      list_case{"nothing", "", ',', false}, list_case{"", "", ',', false},
                      list_case{"x", ",", ',', true}, list_case{"foo;bar", "foo;bar", ',', true},
                      list_case{"bar", "foo|bar", '|', true}, list_case{"foo", "foo", '\0', true},
                      list_case{"nothing", "foo", '\0', false}, list_case{"nothing", "", '\0', false}));

// gtest builds a new fixture object for each test, so each starts with an empty list and no set
// leaks into the next.
class GlobalRegexp : public ::testing::Test {
 protected:
  regexp_list list_;
};

// Records that share a name form one set, and all of them must hold. "error in debug code"
// satisfies the "err" record but fails on the one that forbids "debug"; "warning" fails on the
// first.
TEST_F(GlobalRegexp, IncludedAndNotIncluded) {
  regexp_list_add(list_, "errors", "err", TRV_EXPR_INCLUDED, ',', TRV_MATCH_CASE);
  regexp_list_add(list_, "errors", "debug", TRV_EXPR_NOT_INCLUDED, ',', TRV_MATCH_CASE);
  EXPECT_EQ(SUCCEED, regexp_list_match(list_, "error in module", "@errors", TRV_MATCH_CASE));
  EXPECT_EQ(FAIL, regexp_list_match(list_, "error in debug code", "@errors", TRV_MATCH_CASE));
  EXPECT_EQ(FAIL, regexp_list_match(list_, "warning", "@errors", TRV_MATCH_CASE));
}

// The delimiter is stored with the record, so three sets in one list can split their expressions
// differently.
TEST_F(GlobalRegexp, AnyIncludedWithItsDelimiter) {
  regexp_list_add(list_, "words", "foo,bar", TRV_EXPR_ANY_INCLUDED, ',', TRV_MATCH_CASE);
  regexp_list_add(list_, "blank", "foo,,bar", TRV_EXPR_ANY_INCLUDED, ',', TRV_MATCH_CASE);
  regexp_list_add(list_, "nul", "foo,bar", TRV_EXPR_ANY_INCLUDED, '\0', TRV_MATCH_CASE);
  EXPECT_EQ(SUCCEED, regexp_list_match(list_, "the bar", "@words", TRV_MATCH_CASE));
  EXPECT_EQ(FAIL, regexp_list_match(list_, "the baz", "@words", TRV_MATCH_CASE));
  // The text holds neither "foo" nor "bar"; it is the empty element between the two commas that
  // matches.
  EXPECT_EQ(SUCCEED, regexp_list_match(list_, "anything", "@blank", TRV_MATCH_CASE));
  // With '\0' the expression stays the single string "foo,bar", which "the bar" lacks and
  // "foo,bar!" contains.
  EXPECT_EQ(FAIL, regexp_list_match(list_, "the bar", "@nul", TRV_MATCH_CASE));
  EXPECT_EQ(SUCCEED, regexp_list_match(list_, "foo,bar!", "@nul", TRV_MATCH_CASE));
}

// For a named set the flag of each record decides and the flag passed by the caller is ignored.
// Each call passes the opposite of what its record holds, so using the caller's flag would turn
// each of the three results around.
TEST_F(GlobalRegexp, RecordCaseFlagNotTheCallers) {
  regexp_list_add(list_, "loud", "ERROR", TRV_EXPR_INCLUDED, ',', TRV_MATCH_ANY_CASE);
  regexp_list_add(list_, "exact", "ERROR", TRV_EXPR_TRUE, ',', TRV_MATCH_CASE);
  regexp_list_add(list_, "loose", "ERROR", TRV_EXPR_TRUE, ',', TRV_MATCH_ANY_CASE);
  EXPECT_EQ(SUCCEED, regexp_list_match(list_, "an error", "@loud", TRV_MATCH_CASE));
  EXPECT_EQ(FAIL, regexp_list_match(list_, "an error", "@exact", TRV_MATCH_ANY_CASE));
  EXPECT_EQ(SUCCEED, regexp_list_match(list_, "an error", "@loose", TRV_MATCH_CASE));
}

// The set mixes two records that must match with one that must not, so it shows both which record
// supplies the output and when the output is written.
TEST_F(GlobalRegexp, RegularExpressionTypesAndOutput) {
  regexp_list_add(list_, "set", "^[a-z]+ ([0-9]+)", TRV_EXPR_TRUE, ',', TRV_MATCH_CASE);
  regexp_list_add(list_, "set", "ignore", TRV_EXPR_FALSE, ',', TRV_MATCH_CASE);
  regexp_list_add(list_, "set", "([0-9]+)$", TRV_EXPR_TRUE, ',', TRV_MATCH_CASE);

  std::string output = "untouched";
  // The first record captures 15, the second finds no "ignore" as required, and the third captures
  // the 20 at the end of the text, which replaces the 15.
  EXPECT_EQ(SUCCEED, regexp_list_match_output(list_, "load 15 of 20", "@set", TRV_MATCH_CASE, "n=\\1", &output));
  EXPECT_EQ("n=20", output);  // the last TRV_EXPR_TRUE record gives the output

  output = "untouched";
  EXPECT_EQ(FAIL, regexp_list_match_output(list_, "load 15 ignore 20", "@set", TRV_MATCH_CASE, "\\1", &output));
  EXPECT_EQ("untouched", output);
  // Here the first record has already matched and captured 15 before the third one fails on the
  // trailing "x". The output must therefore be written only after the whole set has passed.
  EXPECT_EQ(FAIL, regexp_list_match_output(list_, "load 15 of x", "@set", TRV_MATCH_CASE, "\\1", &output));
  EXPECT_EQ("untouched", output);

  // Without a template the output is the whole text.
  EXPECT_EQ(SUCCEED, regexp_list_match_output(list_, "load 15 of 20", "@set", TRV_MATCH_CASE, nullptr, &output));
  EXPECT_EQ("load 15 of 20", output);
}

// A substring record has no groups to expand, so the template is passed over and "\1" does not
// turn into an empty result.
TEST_F(GlobalRegexp, SetWithoutRegularExpressionGivesTheWholeText) {
  regexp_list_add(list_, "plain", "disk", TRV_EXPR_INCLUDED, ',', TRV_MATCH_CASE);
  std::string output;
  EXPECT_EQ(SUCCEED, regexp_list_match_output(list_, "disk full", "@plain", TRV_MATCH_CASE, "\\1", &output));
  EXPECT_EQ("disk full", output);
}

TEST_F(GlobalRegexp, UnknownNamesAndTypesFail) {
  EXPECT_EQ(FAIL, regexp_list_match(list_, "text", "@none", TRV_MATCH_CASE));  // empty list
  // A lone "@" asks for a set with an empty name, which is unknown like any other missing name.
  EXPECT_EQ(FAIL, regexp_list_match(list_, "", "@", TRV_MATCH_CASE));
  // An empty substring is found in any text, so this set matches whatever it is given and a FAIL
  // in the loop can come only from the name. Names are compared with case, hence "@Known" is
  // unknown. The text "@none" shows that a missing set is not tried as a literal pattern.
  regexp_list_add(list_, "known", "", TRV_EXPR_INCLUDED, ',', TRV_MATCH_CASE);
  for (const char* text : {"", "text", "@none"}) {
    EXPECT_EQ(FAIL, regexp_list_match(list_, text, "@none", TRV_MATCH_CASE)) << text;
    EXPECT_EQ(FAIL, regexp_list_match(list_, text, "@Known", TRV_MATCH_CASE)) << text;
    EXPECT_EQ(SUCCEED, regexp_list_match(list_, text, "@known", TRV_MATCH_CASE)) << text;
  }
  // Event types and a number outside the known types make a set fail. In "later" the first record
  // does match "x", so its failure comes from the second record alone.
  regexp_list_add(list_, "events", "x", TRV_EXPR_EVENT_INCLUDE, ',', TRV_MATCH_CASE);
  regexp_list_add(list_, "odd", "x", 5, ',', TRV_MATCH_CASE);
  regexp_list_add(list_, "later", "x", TRV_EXPR_INCLUDED, ',', TRV_MATCH_CASE);
  regexp_list_add(list_, "later", "x", TRV_EXPR_EVENT_EXCLUDE, ',', TRV_MATCH_CASE);
  EXPECT_EQ(FAIL, regexp_list_match(list_, "x", "@events", TRV_MATCH_CASE));
  EXPECT_EQ(FAIL, regexp_list_match(list_, "x", "@odd", TRV_MATCH_CASE));
  EXPECT_EQ(FAIL, regexp_list_match(list_, "x", "@later", TRV_MATCH_CASE));
}

// A pattern that does not compile counts as one that does not match. That fails a record that
// wants a match and satisfies one that wants none, even though the text is the very character of
// the pattern.
TEST_F(GlobalRegexp, InvalidExpressionInASetMatchesNothing) {
  regexp_list_add(list_, "broken", "(", TRV_EXPR_TRUE, ',', TRV_MATCH_CASE);
  regexp_list_add(list_, "inverted", "(", TRV_EXPR_FALSE, ',', TRV_MATCH_CASE);
  EXPECT_EQ(FAIL, regexp_list_match(list_, "(", "@broken", TRV_MATCH_CASE));
  EXPECT_EQ(SUCCEED, regexp_list_match(list_, "(", "@inverted", TRV_MATCH_CASE));
}

// Records are appended, so "b" sits at index 1 with each field as it was passed. The lookup takes
// the bare name: "@a" is not found, because the "@" belongs to the pattern syntax and not to the
// name, and "A" differs by case.
TEST_F(GlobalRegexp, FindAddAndClear) {
  EXPECT_EQ(FAIL, regexp_list_find(list_, "a"));
  regexp_list_add(list_, "a", "x", TRV_EXPR_INCLUDED, ',', TRV_MATCH_CASE);
  regexp_list_add(list_, "b", "y", TRV_EXPR_ANY_INCLUDED, ';', TRV_MATCH_ANY_CASE);
  ASSERT_EQ(2u, list_.size());
  EXPECT_EQ("b", list_[1].name);
  EXPECT_EQ("y", list_[1].expression);
  EXPECT_EQ(TRV_EXPR_ANY_INCLUDED, list_[1].expression_type);
  EXPECT_EQ(';', list_[1].exp_delimiter);
  EXPECT_EQ(TRV_MATCH_ANY_CASE, list_[1].case_sensitive);
  EXPECT_EQ(SUCCEED, regexp_list_find(list_, "a"));
  EXPECT_EQ(FAIL, regexp_list_find(list_, "A"));
  EXPECT_EQ(FAIL, regexp_list_find(list_, "@a"));
  regexp_list_clear(list_);
  EXPECT_TRUE(list_.empty());
  EXPECT_EQ(FAIL, regexp_list_find(list_, "a"));
}

}  // namespace
