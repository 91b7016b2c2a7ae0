/*
 * Runs the item key parser and its parameter helpers over tables and single cases. One
 * parameterized suite splits a whole key into name and parameters, and another checks where a
 * cursor stops when more text follows the key. The remaining tests cover the cost of a split, the
 * length bound, and the helpers that take a bare parameter list without the surrounding brackets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/item_key.h"

namespace {

// For a key that must be refused, name and params are placeholders: the test returns before
// comparing them.
struct KeyCase {
  const char* key;
  bool valid;
  const char* name;
  std::vector<std::string> params;
};

class SplitItemKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SplitItemKey, ParsesNameAndParameters) {
  const KeyCase& c = GetParam();
  item_request request;
  const int status = split_item_key(c.key, request);
  // After a refusal only the status is checked, so what the request then holds is left open.
  if (!c.valid) {
    EXPECT_EQ(FAIL, status) << c.key;
    return;
  }
  ASSERT_EQ(SUCCEED, status) << c.key;
  EXPECT_EQ(c.name, request.key);
  EXPECT_EQ(c.params, request.params) << c.key;
}

// Without brackets there are no parameters, while empty brackets give one empty parameter. Leading
// spaces are dropped. Trailing spaces belong to an unquoted value but not to a quoted one, so k[a
// b , c] gives "a b " and "c". A nested list is one parameter without its outer brackets, and
// spaces after its commas go too: [d, "e"] becomes d,"e". Quotes that do not begin a parameter are
// ordinary characters.
INSTANTIATE_TEST_SUITE_P(
    Keys, SplitItemKey,
    ::testing::Values(
        KeyCase{"agent.ping", true, "agent.ping", {}},
        KeyCase{"agent.ping[]", true, "agent.ping", {""}},
        KeyCase{"k[ ]", true, "k", {""}},
        KeyCase{"k[a,,b]", true, "k", {"a", "", "b"}},
        KeyCase{"k[,]", true, "k", {"", ""}},
        KeyCase{"k[\"a\\\"b\"]", true, "k", {"a\"b"}},
        KeyCase{"k[\"a\\b\"]", true, "k", {"a\\b"}},
        KeyCase{"k[\"a\"b,c]", false, "", {}},
        KeyCase{"k[\"a\"  ,c]", true, "k", {"a", "c"}},
        KeyCase{"k[a b , c]", true, "k", {"a b ", "c"}},
        KeyCase{"k[[a,b],c]", true, "k", {"a,b", "c"}},
        KeyCase{"k[[a] x]", false, "", {}},
        KeyCase{"k[a, \"b,c\" , [d, \"e\"]]", true, "k", {"a", "b,c", "d,\"e\""}},
        KeyCase{"k[[a,[b, c]],d]", true, "k", {"a,[b,c]", "d"}},
        KeyCase{"k[\"abc]", false, "", {}},
        KeyCase{"k[[a,b]", false, "", {}},
        KeyCase{"k[a,[b]", false, "", {}},
        KeyCase{"k[a", false, "", {}},
        KeyCase{"k[", false, "", {}},
        KeyCase{"a b", false, "", {}},
        KeyCase{"k]", false, "", {}},
        KeyCase{"[a]", false, "", {}},
        KeyCase{"", false, "", {}},
        KeyCase{"k[a]b]", true, "k", {"a]b"}},
        KeyCase{"k[a\"b\"]", true, "k", {"a\"b\""}},
        KeyCase{"vfs.fs.size[c:,free]", true, "vfs.fs.size", {"c:", "free"}},
        KeyCase{"Key-with_all.chars09", true, "Key-with_all.chars09", {}}));

// Every parameter is found in the one walk: the characters stepped over grow with
// the key's length, not with its length times its parameter count.
TEST(SplitItemKey, CostIsLinearInTheKeyLength) {
  // With 20000 commas the key has 11 + 60000 + 12 = 60023 characters, which is also the most steps
  // allowed. Starting again from the front for each parameter would go far past that.
  for (const size_t commas : {1000, 5000, 20000}) {
    std::string key = "agent.ping[";
    for (size_t i = 0; i < commas; ++i) key += "ab,";
    key += "\"c,d\",[e,f]]";
    item_request request;
    // The counter is a running total, so the cost of one split is the difference of two readings.
    const size_t before = item_key_scan_steps();
    ASSERT_EQ(SUCCEED, split_item_key(key.c_str(), request)) << commas;
    const size_t steps = item_key_scan_steps() - before;
    EXPECT_LE(steps, key.size()) << commas << " parameters";
    ASSERT_EQ(commas + 2, request.params.size());
    EXPECT_EQ("ab", request.params[commas - 1]);
    EXPECT_EQ("c,d", request.params[commas]);
    EXPECT_EQ("e,f", request.params[commas + 1]);
  }
}

// The name, the opening and the closing bracket take three characters, so MAX_LEN - 3 letters make
// a key of exactly the bound and one more letter passes it.
TEST(SplitItemKey, KeyLongerThanTheBoundIsRefused) {
  item_request request;
  const std::string at_bound = "k[" + std::string(TRV_ITEM_KEY_MAX_LEN - 3, 'a') + "]";
  ASSERT_EQ(SUCCEED, split_item_key(at_bound.c_str(), request));
  EXPECT_EQ(TRV_ITEM_KEY_MAX_LEN - 3, request.params.at(0).size());
  const std::string past_bound = "k[" + std::string(TRV_ITEM_KEY_MAX_LEN - 2, 'a') + "]";
  EXPECT_EQ(FAIL, split_item_key(past_bound.c_str(), request));
}

// A null list and a malformed one both count as 0, but an empty string is a list with one empty
// parameter. A nested list counts once, hence 3 in the last case.
TEST(CountItemParams, MissingAndEmptyLists) {
  EXPECT_EQ(0, count_item_params(nullptr));
  EXPECT_EQ(1, count_item_params(""));
  EXPECT_EQ(0, count_item_params("\"open"));
  EXPECT_EQ(3, count_item_params("a,[b,c],\"d\""));
}

TEST(CopyParam, BufferMustHoldValueAndTerminator) {
  const char* list = "abc,defg";
  char buffer[16];
  EXPECT_EQ(SUCCEED, copy_param(list, 2, buffer, 5));  // exactly one byte longer than "defg"
  EXPECT_STREQ("defg", buffer);
  // Four bytes would hold "defg" but not its terminator, and the copy fails instead of cutting the
  // value.
  EXPECT_EQ(FAIL, copy_param(list, 2, buffer, 4));
  EXPECT_EQ(FAIL, copy_param(list, 1, buffer, 0));
  EXPECT_EQ(FAIL, copy_param(list, 3, buffer, sizeof(buffer)));  // fewer parameters than asked for
  EXPECT_EQ(SUCCEED, copy_param("", 1, buffer, sizeof(buffer)));
  EXPECT_STREQ("", buffer);
  EXPECT_EQ(FAIL, copy_param("", 2, buffer, sizeof(buffer)));
  // Syntax after the requested parameter is not examined.
  EXPECT_EQ(SUCCEED, copy_param("a,\"b", 1, buffer, sizeof(buffer)));
  EXPECT_STREQ("a", buffer);
}

// The value is a"b, three characters: the leading space, the enclosing quotes and the backslash
// are not counted.
TEST(ParamLength, CountsTheUnquotedValue) {
  size_t length = 0;
  ASSERT_EQ(SUCCEED, param_length(" \"a\\\"b\" ,x", 1, &length));
  EXPECT_EQ(3u, length);
  EXPECT_EQ(FAIL, param_length("a", 2, &length));
}

struct ScanCase {
  const char* text;
  int status;
  size_t stop;  // offset of the cursor afterwards
};

class ScanItemKey : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanItemKey, StopsAfterTheKey) {
  const ScanCase& c = GetParam();
  const char* cursor = c.text;
  EXPECT_EQ(c.status, scan_item_key(&cursor)) << c.text;
  EXPECT_EQ(c.stop, static_cast<size_t>(cursor - c.text)) << c.text;
}

// A good key leaves the cursor just behind it: name[a]:value stops at 7, on the colon. A bad key
// leaves it on the character that broke the syntax, such as the b at offset 6 in k["a" b], or at
// the end of the text when a bracket is still open.
INSTANTIATE_TEST_SUITE_P(
    Aliases, ScanItemKey,
    ::testing::Values(ScanCase{"name[a]:value", SUCCEED, 7}, ScanCase{"k[a][b]", SUCCEED, 7},
                      ScanCase{"agent.ping:x", SUCCEED, 10}, ScanCase{":x", FAIL, 0}, ScanCase{"k[", FAIL, 2},
                      ScanCase{"k[\"a\" b]", FAIL, 6}, ScanCase{"k[[a] b]:x", FAIL, 6},
                      ScanCase{"k[[a,b]]:x", SUCCEED, 8}, ScanCase{"k[\"a]\",b]:v", SUCCEED, 9},
                      ScanCase{"k[a,b", FAIL, 5}));

}  // namespace
