/*
 * Exercises the functions that find, walk and read values inside a JSON text. Except where a test
 * hands raw text to a function directly, the text first goes through trv_json_parse_text, which
 * gives a range of two pointers into that same text, and lookups and walks then start from the
 * range. The text must therefore outlive its ranges. Failure shows as FAIL or nullptr, and the
 * reason is read from trv_json_error() straight after the failing call, since a later failure can
 * replace it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printable.h"
#include "trv/common.h"
#include "trv/json.h"

namespace {

// Uses EXPECT_EQ because the ASSERT macros return without a value and so do not compile in a
// function that returns one. After a failed parse the test is marked as failed but goes on with
// whatever the range holds. The result points into `text`, so a caller that builds the text in a
// std::string must keep that string alive.
trv_json_range parse(const char* text) {
  trv_json_range range;
  EXPECT_EQ(SUCCEED, trv_json_parse_text(text, range)) << trv_json_error();
  return range;
}

TEST(JsonLocator, FindsMembersByExactName) {
  // Two names differ only in case and have different values, so a lookup that ignored case would
  // return 1 for "Data" or 2 for "data".
  const char* text = "{\"request\":\"active checks\",\"data\":1,\"Data\":2,\"response\":\"success\"}";
  trv_json_range range = parse(text);
  char value[64];
  ASSERT_EQ(SUCCEED, trv_json_value_of(range, "response", value, sizeof(value)));
  EXPECT_STREQ("success", value);
  ASSERT_EQ(SUCCEED, trv_json_value_of(range, "Data", value, sizeof(value)));
  EXPECT_STREQ("2", value);
  ASSERT_EQ(SUCCEED, trv_json_value_of(range, "data", value, sizeof(value)));
  EXPECT_STREQ("1", value);
}

TEST(JsonLocator, MissingNamesAreReported) {
  char value[16];
  trv_json_range empty = parse("{}");
  EXPECT_EQ(nullptr, trv_json_find_name(empty, "data"));
  EXPECT_STREQ("Can't find pair with name \"data\"", trv_json_error());

  trv_json_range range = parse("{\"data\":1}");
  EXPECT_EQ(FAIL, trv_json_value_of(range, "Data", value, sizeof(value)));
  EXPECT_STREQ("Can't find pair with name \"Data\"", trv_json_error());
}

TEST(JsonLocator, NamesInsideNestedValuesAreNotMembers) {
  // The wanted name occurs three times before the real member: as a name in a nested object, as a
  // plain string in an array, and as a name in an object in that array. The real one comes last,
  // so a search that did not skip whole values would stop too early.
  trv_json_range range = parse("{\"outer\":{\"key\":\"inner\"},\"list\":[\"key\",{\"key\":1}],\"key\":\"top\"}");
  char value[16];
  ASSERT_EQ(SUCCEED, trv_json_value_of(range, "key", value, sizeof(value)));
  EXPECT_STREQ("top", value);
}

TEST(JsonLocator, WalksElementsAndNames) {
  const char* text = "{ \"a\" : \"x,}\" , \"b\":[1,{\"c\":[2]}],\"c\\u0041\":null }";
  trv_json_range range = parse(text);
  std::vector<std::string> names;
  char name[16];
  // A null position starts the walk, and the position returned is handed back to get the next
  // name. The buffer is overwritten at each step, so the loop stores a copy.
  for (const char* p = trv_json_next_name(range, nullptr, name, sizeof(name)); p != nullptr;
       p = trv_json_next_name(range, p, name, sizeof(name))) {
    names.push_back(name);
  }
  EXPECT_EQ((std::vector<std::string>{"a", "b", "cA"}), names);

  trv_json_range list;
  ASSERT_EQ(SUCCEED, trv_json_enter_by_name(range, "b", list));
  // Both ends of a range are inclusive: start is on the opening bracket and end is on the closing
  // one, not one past it.
  EXPECT_EQ('[', *list.start);
  EXPECT_EQ(']', *list.end);
  const char* first = trv_json_next_element(list, nullptr);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(TRV_JSON_NUMBER, trv_json_kind(first));
  const char* second = trv_json_next_element(list, first);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(TRV_JSON_OBJECT, trv_json_kind(second));
  EXPECT_EQ(nullptr, trv_json_next_element(list, second));
}

TEST(JsonLocator, EmptyContainersHaveNoElements) {
  // Blanks between the brackets must not count as an element. The element walk takes ranges of
  // objects as well as of arrays.
  for (const char* text : {"{\"a\":[]}", "{\"a\":[ ]}", "{\"a\":[\r\n\t]}", "{\"a\":{}}", "{\"a\":{ }}"}) {
    trv_json_range range = parse(text);
    trv_json_range inner;
    ASSERT_EQ(SUCCEED, trv_json_enter_by_name(range, "a", inner)) << text;
    EXPECT_EQ(nullptr, trv_json_next_element(inner, nullptr)) << text;
  }
  trv_json_range blank_root = parse("{  }");
  char name[8];
  EXPECT_EQ(nullptr, trv_json_next_name(blank_root, nullptr, name, sizeof(name)));
}

TEST(JsonLocator, EnterChecksTheClosingBracket) {
  trv_json_range range;
  // Here trv_json_enter gets raw text that was not parsed before. The first "]" is inside a
  // string, the next closes the nested [2], and another follows an escaped quote inside a string;
  // only the one before " tail" matches the opening bracket. What follows it is ignored.
  const char* text = "[1,\"]\",[2],{\"x\":\"\\\"]\"}] tail";
  ASSERT_EQ(SUCCEED, trv_json_enter(text, range));
  EXPECT_EQ(text, range.start);
  EXPECT_EQ(']', *range.end);
  EXPECT_EQ(std::string(" tail"), range.end + 1);

  // In turn: a closing bracket of the wrong kind for an array, then for an object, one bracket
  // left open, text that does not start with a bracket, and a brace that belongs to an unfinished
  // string.
  for (const char* broken : {"[1}", "{\"a\":1]", "[[1]", "x[]", "{\"a\":\"}"}) {
    EXPECT_EQ(FAIL, trv_json_enter(broken, range)) << broken;
    EXPECT_EQ("Can't open JSON object or array \"" + std::string(broken) + "\"", trv_json_error());
  }
  // The error quotes at most 64 characters of the text, here the bracket and the first 63 of the
  // 100 letters.
  std::string long_text = "[" + std::string(100, 'x');
  EXPECT_EQ(FAIL, trv_json_enter(long_text.c_str(), range));
  EXPECT_EQ("Can't open JSON object or array \"" + long_text.substr(0, 64) + "\"", trv_json_error());
}

TEST(JsonLocator, KindsByFirstCharacter) {
  EXPECT_EQ(TRV_JSON_STRING, trv_json_kind("\"x\""));
  EXPECT_EQ(TRV_JSON_NUMBER, trv_json_kind("-1"));
  EXPECT_EQ(TRV_JSON_NUMBER, trv_json_kind("7"));
  EXPECT_EQ(TRV_JSON_ARRAY, trv_json_kind("[]"));
  EXPECT_EQ(TRV_JSON_OBJECT, trv_json_kind("{}"));
  EXPECT_EQ(TRV_JSON_NULL, trv_json_kind("null"));
  EXPECT_EQ(TRV_JSON_UNKNOWN, trv_json_kind("nul"));
  // A value has no terminator of its own, so the error quotes the text from the value onward, and
  // the brace after "true" appears in it. The word "null" has a kind, but "true" has none.
  EXPECT_EQ(TRV_JSON_UNKNOWN, trv_json_kind("true}"));
  EXPECT_STREQ("Invalid type of JSON value \"true}\"", trv_json_error());
}

TEST(JsonLocator, ReadingTrueFailsWithItsKind) {
  trv_json_range range = parse("{\"flag\":true}");
  char value[8];
  EXPECT_EQ(FAIL, trv_json_value_of(range, "flag", value, sizeof(value)));
  EXPECT_STREQ("Invalid type of JSON value \"true}\"", trv_json_error());
}

struct decode_case {
  const char* json_value;  // as written in a document
  const char* decoded;     // nullptr when reading fails
  size_t buffer_size;
};

// GoogleTest finds this function through the namespace of its argument, so it must stay in the
// same namespace as the struct. Without it a failing case would be shown as the raw bytes of the
// struct.
void PrintTo(const decode_case& c, std::ostream* os) { *os << printable(c.json_value); }

class JsonReadValue : public ::testing::TestWithParam<decode_case> {};

TEST_P(JsonReadValue, Decodes) {
  const decode_case& c = GetParam();
  std::string text = std::string("{\"v\":") + c.json_value + "}";
  trv_json_range range = parse(text.c_str());
  // One byte more than the reader is told about, filled with '#'. A write past the stated size
  // would change that last byte, which is checked after successful and failed reads alike.
  std::vector<char> buffer(c.buffer_size + 1, '#');
  const int rc = trv_json_value_of(range, "v", buffer.data(), c.buffer_size);
  if (c.decoded == nullptr) {
    EXPECT_EQ(FAIL, rc);
  } else {
    ASSERT_EQ(SUCCEED, rc);
    EXPECT_EQ(std::string(c.decoded), buffer.data());
  }
  EXPECT_EQ('#', buffer[c.buffer_size]);  // nothing written past the buffer
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonReadValue,
    ::testing::Values(decode_case{"\"plain\"", "plain", 16}, decode_case{"\"\\u00e9\"", "\xe9", 16},
                      decode_case{"\"\\u20ac\"", "\xac", 16}, decode_case{"\"a\\u0000b\\u0100c\"", "abc", 16},
                      decode_case{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t", 16},
                      decode_case{"\"caf\xc3\xa9\"", "caf\xc3\xa9", 16}, decode_case{"\"12345\"", "12345", 6},
                      decode_case{"\"123456\"", nullptr, 6}, decode_case{"\"\"", "", 1},
                      decode_case{"-12.5e+3", "-12.5e+3", 16}, decode_case{"1234567", "12", 3},
                      decode_case{"null", "", 4}, decode_case{"[1]", nullptr, 16}, decode_case{"{}", nullptr, 16},
                      decode_case{"false", nullptr, 16}));

TEST(JsonLocator, ReadValueReportsNullAndTheFollowingPosition) {
  const char* text = "null,\"s\"]";
  // Starts non-empty so that the later check proves that reading null writes an empty string.
  char value[8] = "x";
  bool is_null = false;
  EXPECT_EQ(text + 4, trv_json_read_value(text, value, sizeof(value), &is_null));
  EXPECT_TRUE(is_null);
  EXPECT_STREQ("", value);
  // The value starts at offset 5 and its closing quote is at 7, so the position returned is 8. The
  // flag is still true from the first call, which shows that a read also clears it.
  EXPECT_EQ(text + 8, trv_json_read_value(text + 5, value, sizeof(value), &is_null));
  EXPECT_FALSE(is_null);
  EXPECT_STREQ("s", value);
}

TEST(JsonLocator, NameTooLongForTheBufferEndsTheWalk) {
  // Eight characters do not fit in four bytes. The walk returns nullptr, just as it does after the
  // last name, so the result alone does not tell the two apart.
  trv_json_range range = parse("{\"abcdefgh\":1}");
  char name[4];
  EXPECT_EQ(nullptr, trv_json_next_name(range, nullptr, name, sizeof(name)));
}

TEST(JsonLocator, LongMemberNamesDoNotHideLaterMembers) {
  // Unlike the walk, a lookup by name must get past a name of any such length, and must also find
  // that name itself.
  std::string text = "{\"" + std::string(5000, 'n') + "\":1,\"data\":2}";
  trv_json_range range = parse(text.c_str());
  char value[8];
  ASSERT_EQ(SUCCEED, trv_json_value_of(range, "data", value, sizeof(value)));
  EXPECT_STREQ("2", value);
  EXPECT_NE(nullptr, trv_json_find_name(range, std::string(5000, 'n').c_str()));
}

TEST(JsonLocator, BuilderOutputReadsBack) {
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  // The validator refuses raw control characters and 0x7f inside strings, so the text parses only
  // if the builder escapes them, and reading must turn the escapes back into the same bytes.
  const char* value = "line\r\n\t\"quoted\" \\ \x01\x1f\x7f caf\xc3\xa9";
  trv_json_put_string(doc, "na\"me", value, TRV_JSON_STRING);
  trv_json_put_uint64(doc, "n", 42);
  // The text is parsed without a closing call, so it must already be a complete object after the
  // last put.
  trv_json_range range = parse(doc.text);
  char read[128];
  // The lookup takes the name in its decoded form, with a plain quote, although the document holds
  // it escaped.
  ASSERT_EQ(SUCCEED, trv_json_value_of(range, "na\"me", read, sizeof(read)));
  EXPECT_STREQ(value, read);
  ASSERT_EQ(SUCCEED, trv_json_value_of(range, "n", read, sizeof(read)));
  EXPECT_STREQ("42", read);
}

}  // namespace
