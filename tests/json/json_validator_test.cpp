/*
 * Pins down which texts trv_json_parse_text accepts, what range it returns and what error text it
 * leaves behind. Two tables feed one parameterized test: the first mostly fixes exact error texts,
 * the second mostly checks the verdict alone. The separate tests cover what a table row cannot
 * express, namely blank input, the position of the range, the cut of long errors and very deep
 * nesting. The error text is shared state that outlives a call, so it is compared before another
 * call can change it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "printable.h"
#include "trv/common.h"
#include "trv/json.h"

namespace {

// One row of the tables. For an accepted document the error is not compared, so those rows leave
// it null.
struct validation_case {
  const char* document;
  bool accepted;
  const char* error;  // the full error text, or nullptr when only the verdict matters
};

// Has to be in the namespace of validation_case, because GoogleTest looks it up through the
// argument type. It makes a failing row show its document instead of the bytes of the struct.
void PrintTo(const validation_case& c, std::ostream* os) { *os << printable(c.document); }

class JsonValidation : public ::testing::TestWithParam<validation_case> {};

// Runs once for each row of both tables. The verdict is compared first, with the current error
// text as a hint, and then either the range or the error text is checked, depending on what the
// row expects.
TEST_P(JsonValidation, Verdict) {
  const validation_case& c = GetParam();
  trv_json_range range;
  const int rc = trv_json_parse_text(c.document, range);
  EXPECT_EQ(c.accepted ? SUCCEED : FAIL, rc) << trv_json_error();
  // The range is read only if the parse really succeeded. After an unexpected refusal its pointers
  // may not be set, and reading through them could crash the run instead of failing one case.
  if (c.accepted && rc == SUCCEED) {
    EXPECT_EQ('{', *range.start);
    EXPECT_EQ('}', *range.end);
  }
  if (!c.accepted && c.error != nullptr) {
    EXPECT_STREQ(c.error, trv_json_error());
  }
}

// A macro rather than a constant, because the rows join it to their texts as adjacent string
// literals. After "at:" an error quotes the document from the offending character to its end, so
// {"a":01} gives '01}'. A number that stops after its exponent mark or sign, before a blank, a
// brace or the end of the text, counts as an unexpected end, while another character there is an
// invalid power value. The rows also fix where this validator departs from the JSON standard: 1.
// and 1.e5 are accepted, and a raw 0x7f in a string is refused.
#define PREFIX "cannot parse as a valid JSON object: "

// The cases the rules of this validator decide, with their texts.
INSTANTIATE_TEST_SUITE_P(
    Rules, JsonValidation,
    ::testing::Values(
        validation_case{"{\"a\":01}", false, PREFIX "invalid numeric value format at: '01}'"},
        validation_case{"{\"a\":1.}", true, nullptr},
        validation_case{"{\"a\":1.e5}", true, nullptr},
        validation_case{"{\"a\":1e}", false, PREFIX "unexpected end of numeric value"},
        validation_case{"{\"a\":1e", false, PREFIX "unexpected end of numeric value"},
        validation_case{"{\"a\":1e+", false, PREFIX "unexpected end of numeric value"},
        validation_case{"{\"a\":1E- }", false, PREFIX "unexpected end of numeric value"},
        validation_case{"{\"a\":1ex}", false, PREFIX "invalid power value of number in E notation at: 'x}'"},
        validation_case{"{\"a\":1e+-1}", false, PREFIX "invalid power value of number in E notation at: '-1}'"},
        validation_case{"{\"a\":\"x\"}z", false, PREFIX "invalid character following JSON object at: 'z'"},
        validation_case{"{\"a\":\"x\"} \r\n z", false, PREFIX "invalid character following JSON object at: 'z'"},
        validation_case{"[1]", false, PREFIX "invalid object format, expected opening character '{' at: '[1]'"},
        validation_case{"{1:2}", false, PREFIX "invalid object name at: '1:2}'"},
        validation_case{"{\"a\" 1}", false, PREFIX "invalid object name/value separator at: '1}'"},
        validation_case{"{\"a\":1 \"b\":2}", false,
                        PREFIX "invalid object format, expected closing character '}' at: '\"b\":2}'"},
        validation_case{"{\"a\":[1 2]}", false,
                        PREFIX "invalid array format, expected closing character ']' at: '2]}'"},
        validation_case{"{\"a\":tru}", false, PREFIX "invalid literal value at: 'tru}'"},
        validation_case{"{\"a\":", false, PREFIX "unexpected end of object value"},
        validation_case{"{\"a\":?}", false, PREFIX "invalid JSON object value starting character at: '?}'"},
        validation_case{"{\"a\":\"abc", false, PREFIX "unexpected end of string data"},
        validation_case{"{\"a\":\"\\u12\"}", false, PREFIX "invalid escape sequence in string at: '\\u12\"}'"},
        validation_case{"{\"a\":\"\\", false, PREFIX "invalid escape sequence in string at: '\\'"},
        validation_case{"{\"a\":\"\\x\"}", false, PREFIX "invalid escape sequence in string data at: '\\x\"}'"},
        validation_case{"{\"a\":\"\t\"}", false, PREFIX "invalid control character in string data at: '\t\"}'"},
        validation_case{"{\"a\":\"\x7f\"}", false, PREFIX "invalid control character in string data at: '\x7f\"}'"},
        validation_case{"{\"a\":\"\x01\"}", false, nullptr}));

// Documents in the style of the usual JSON conformance suites; everything not
// decided above agrees with the JSON standard.
INSTANTIATE_TEST_SUITE_P(
    Conformance, JsonValidation,
    ::testing::Values(
        // accepted
        validation_case{"{}", true, nullptr}, validation_case{" \t\r\n{ \t\r\n} \t\r\n", true, nullptr},
        validation_case{"{\"\":0}", true, nullptr}, validation_case{"{\"a\":[]}", true, nullptr},
        validation_case{"{\"a\":[[],{},[[{}]]]}", true, nullptr},
        validation_case{"{\"a\":[1,-2,3.5,-0,0,0.0,1E22,1e-2,1E+2,-1.5e+9,123456789012345678901234567890]}", true,
                        nullptr},
        validation_case{"{\"a\":true,\"b\":false,\"c\":null}", true, nullptr},
        validation_case{"{\"a\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", true, nullptr},
        validation_case{"{\"a\":\"\\u0000\\u0012\\uD834\\uDD1E\\uDEAD\\uffFF\"}", true, nullptr},
        validation_case{"{\"a\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}", true, nullptr},
        validation_case{"{\"a\":\"a\",\"a\":\"b\"}", true, nullptr},
        validation_case{"{\"a\":{\"b\":{\"c\":{\"d\":[null]}}}}", true, nullptr},
        validation_case{"{\"a\":\"/*\",\"b\":\"}]\"}", true, nullptr},
        validation_case{"{\"a\" : 1 , \"b\" : [ 1 , 2 ] }", true, nullptr},
        // refused: structure
        validation_case{"[]", false, nullptr}, validation_case{"\"abc\"", false, nullptr},
        validation_case{"1", false, nullptr}, validation_case{"null", false, nullptr},
        validation_case{"{", false, nullptr}, validation_case{"}", false, nullptr},
        validation_case{"{\"a\":1", false, nullptr}, validation_case{"{\"a\":[", false, nullptr},
        validation_case{"{\"a\":[1}", false, nullptr}, validation_case{"{\"a\":{]}", false, nullptr},
        validation_case{"{\"a\":1,}", false, nullptr}, validation_case{"{,}", false, nullptr},
        validation_case{"{\"a\":[1,]}", false, nullptr}, validation_case{"{\"a\":[,1]}", false, nullptr},
        validation_case{"{'a':1}", false, nullptr}, validation_case{"{a:1}", false, nullptr},
        validation_case{"{\"a\"::1}", false, nullptr}, validation_case{"{}}", false, nullptr},
        validation_case{"{}{}", false, nullptr}, validation_case{"{} /* c */", false, nullptr},
        validation_case{"\xef\xbb\xbf{}", false, nullptr}, validation_case{"{\f}", false, nullptr},
        validation_case{"{\xc2\xa0}", false, nullptr}, validation_case{"{\"a\":1}\x0b", false, nullptr},
        // refused: numbers
        validation_case{"{\"a\":-01}", false, nullptr}, validation_case{"{\"a\":00}", false, nullptr},
        validation_case{"{\"a\":-}", false, nullptr}, validation_case{"{\"a\":.5}", false, nullptr},
        validation_case{"{\"a\":-.5}", false, nullptr}, validation_case{"{\"a\":+1}", false, nullptr},
        validation_case{"{\"a\":0x1}", false, nullptr}, validation_case{"{\"a\":1.2.3}", false, nullptr},
        validation_case{"{\"a\":NaN}", false, nullptr}, validation_case{"{\"a\":-Infinity}", false, nullptr},
        validation_case{"{\"a\":1 000}", false, nullptr}, validation_case{"{\"a\":1e1.5}", false, nullptr},
        // refused: literals and strings
        validation_case{"{\"a\":True}", false, nullptr}, validation_case{"{\"a\":nul}", false, nullptr},
        validation_case{"{\"a\":truex}", false, nullptr}, validation_case{"{\"a\":\"\\'\"}", false, nullptr},
        validation_case{"{\"a\":\"\\u12G4\"}", false, nullptr}, validation_case{"{\"a\":\"\n\"}", false, nullptr},
        validation_case{"{\"a\":'x'}", false, nullptr}, validation_case{"{\"a\":\"x\"\"y\"}", false, nullptr}));

// The builder's failure has to come first: it puts a text in place that the two blank parses could
// overwrite.
TEST(JsonValidation, BlankTextFailsWithoutTouchingTheErrorText) {
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  ASSERT_EQ(FAIL, trv_json_end(doc));  // leaves a known error text
  trv_json_range range;
  EXPECT_EQ(FAIL, trv_json_parse_text("", range));
  EXPECT_EQ(FAIL, trv_json_parse_text(" \r\n\t ", range));
  // After a blank document the error text still describes an older failure, so a caller cannot use
  // it to explain this refusal.
  EXPECT_STREQ("cannot close top level object", trv_json_error());
}

TEST(JsonValidation, RangeCoversTheRootWithoutSurroundingBlanks) {
  // The opening brace is at offset 2 and its closing brace at offset 10. The end points at the
  // brace itself, not past it, and the blanks on both sides are left out.
  const char* text = "  {\"a\":[1]}  \n";
  trv_json_range range;
  ASSERT_EQ(SUCCEED, trv_json_parse_text(text, range));
  EXPECT_EQ(text + 2, range.start);
  EXPECT_EQ(text + 10, range.end);
}

TEST(JsonValidation, LongErrorTextsAreCut) {
  // The parser expects a comma or a closing brace after the 1 and finds an x, so the error would
  // quote the remaining 1001 characters.
  std::string text = "{\"a\":1 " + std::string(1000, 'x') + "}";
  trv_json_range range;
  ASSERT_EQ(FAIL, trv_json_parse_text(text.c_str(), range));
  // The text stops at 254 characters, and the cut takes the end of the quoted document, not the
  // start of the message.
  EXPECT_EQ(254u, std::strlen(trv_json_error()));
  // The 21 is the length of "invalid object format". Only the start is compared, because the rest
  // of the message is mostly the quoted document.
  EXPECT_EQ(0, std::strncmp(trv_json_error(), PREFIX "invalid object format", std::strlen(PREFIX) + 21));
}

// 100 000 nested brackets are walked without recursion: balanced ones are a
// valid document, unbalanced ones are refused, and the thread's stack is untouched.
TEST(JsonValidation, DeepNestingDoesNotExhaustTheStack) {
  // Deep enough that a parser with one call frame for each bracket would be likely to overflow a
  // usual thread stack.
  constexpr size_t kDepth = 100000;
  trv_json_range range;

  std::string arrays = "{\"a\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  EXPECT_EQ(SUCCEED, trv_json_parse_text(arrays.c_str(), range)) << trv_json_error();

  std::string objects;
  // Builds {"a":{"a": and so on, with 1 as the innermost value, followed by as many closing braces
  // as there were opening ones.
  for (size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kDepth, '}');
  EXPECT_EQ(SUCCEED, trv_json_parse_text(objects.c_str(), range)) << trv_json_error();

  // The locator walks the same depth by counting.
  trv_json_range inner;
  // Uses the range of the object document parsed just above, so this must run before the next
  // parse reuses the variable.
  ASSERT_EQ(SUCCEED, trv_json_enter_by_name(range, "a", inner));
  // The value of the outermost "a" is the second object. The last brace of the text closes the
  // root, so the one before it, at size - 2, closes this object.
  EXPECT_EQ(objects.c_str() + objects.size() - 2, inner.end);

  // The brackets are opened and never closed, so the parser has to reach the end of the text
  // before it can refuse.
  std::string open_only = "{\"a\":" + std::string(kDepth, '[');
  EXPECT_EQ(FAIL, trv_json_parse_text(open_only.c_str(), range));
  // The same message as for the short document {"a": in the table, because here too the text ends
  // where a value should start.
  EXPECT_STREQ(PREFIX "unexpected end of object value", trv_json_error());
  trv_json_range unused;
  // The locator gets the same unparsed text and must also stop at its end, without finding the
  // brace that would match the first one.
  EXPECT_EQ(FAIL, trv_json_enter(open_only.c_str(), unused));
}

}  // namespace
