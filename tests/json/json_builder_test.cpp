/*
 * Builds documents through the trv_json calls and compares the resulting text, depth and storage.
 * A document starts as an open root object, and new values go into the innermost open container,
 * ahead of the closing brackets already in the text. The text is therefore complete JSON between
 * calls, and tests can check it without closing anything. It begins in a buffer inside the
 * document and moves to allocated storage when it and its closing zero no longer fit. Some results
 * are also given to the parser.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "trv/common.h"
#include "trv/json.h"

namespace {

// Takes the stored length and not the closing zero, so a wrong length shows up as a different
// text.
std::string text_of(const trv_json_doc& doc) { return std::string(doc.text, doc.length); }

TEST(JsonBuilder, CreateGivesAnEmptyRootObject) {
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  EXPECT_STREQ("{}", doc.text);
  EXPECT_EQ(2u, doc.length);
  // The root counts as the first open level.
  EXPECT_EQ(1, doc.depth);
  EXPECT_EQ(doc.fixed_buf, doc.text);
  trv_json_release(doc);
}

TEST(JsonBuilder, AddsOneStringMember) {
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  trv_json_put_string(doc, "request", "sender data", TRV_JSON_STRING);
  EXPECT_EQ("{\"request\":\"sender data\"}", text_of(doc));
}

TEST(JsonBuilder, NestedContainersAndClosingTheRootFails) {
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  trv_json_open_array(doc, "data");
  EXPECT_EQ("{\"data\":[]}", text_of(doc));  // complete at every step
  trv_json_open_object(doc, nullptr);
  trv_json_put_string(doc, "a", "b", TRV_JSON_STRING);
  trv_json_put_uint64(doc, "n", 1);
  EXPECT_EQ(SUCCEED, trv_json_end(doc));
  EXPECT_EQ(SUCCEED, trv_json_end(doc));
  EXPECT_EQ("{\"data\":[{\"a\":\"b\",\"n\":1}]}", text_of(doc));
  // The two calls above closed the object and the array, leaving only the root, which cannot be
  // closed. The refused call leaves the document usable.
  EXPECT_EQ(FAIL, trv_json_end(doc));
  EXPECT_STREQ("cannot close top level object", trv_json_error());
  // Members after closing go into the root again.
  trv_json_put_string(doc, "clock", "5", TRV_JSON_NUMBER);
  EXPECT_EQ("{\"data\":[{\"a\":\"b\",\"n\":1}],\"clock\":5}", text_of(doc));
}

TEST(JsonBuilder, ValuesKindsAndNull) {
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  trv_json_put_string(doc, "s", "1", TRV_JSON_STRING);
  trv_json_put_string(doc, "n", "1", TRV_JSON_NUMBER);
  // A null value is written as the bare word null, even when the kind asks for a string.
  trv_json_put_string(doc, "z", nullptr, TRV_JSON_STRING);
  trv_json_put_uint64(doc, "max", 18446744073709551615ULL);
  trv_json_open_array(doc, "list");
  // Inside an array the name is null, and only the value is written.
  trv_json_put_string(doc, nullptr, "x", TRV_JSON_STRING);
  trv_json_put_uint64(doc, nullptr, 0);
  trv_json_open_array(doc, nullptr);
  EXPECT_EQ("{\"s\":\"1\",\"n\":1,\"z\":null,\"max\":18446744073709551615,\"list\":[\"x\",0,[]]}", text_of(doc));
  // The root, the list and the array inside it are all still open.
  EXPECT_EQ(3, doc.depth);
}

// The raw text and its escaped form, without the quotes around it.
struct escape_case {
  const char* value;
  const char* written;
};

class JsonBuilderEscaping : public ::testing::TestWithParam<escape_case> {};

TEST_P(JsonBuilderEscaping, EscapesNamesAndValues) {
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  // The same text serves as name and value, so both ways of writing it are checked in one
  // document.
  trv_json_put_string(doc, GetParam().value, GetParam().value, TRV_JSON_STRING);
  std::string quoted = std::string("\"") + GetParam().written + "\"";
  EXPECT_EQ("{" + quoted + ":" + quoted + "}", text_of(doc));
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonBuilderEscaping,
    ::testing::Values(escape_case{"a\tb\"c\x01", "a\\tb\\\"c\\u0001"}, escape_case{"\b\f\n\r", "\\b\\f\\n\\r"},
                      escape_case{"back\\slash", "back\\\\slash"}, escape_case{"\x0b", "\\u000b"},
                      escape_case{"\x1f\x7f", "\\u001f\\u007f"}, escape_case{"a/b", "a/b"},
                      escape_case{"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"}, escape_case{"", ""}));

// The escaping of one byte, written out plainly.
std::string escaped_byte(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) {
    char text[8];
    snprintf(text, sizeof(text), "\\u%04x", c);
    return text;
  }
  return std::string(1, static_cast<char>(c));
}

// Texts are looked at several bytes at a time: every length up to a few words, with
// one byte that needs an escape (or one that must stay as it is) at every position.
TEST(JsonBuilder, EscapesAtEveryPositionOfTextsOfEveryShortLength) {
  // The values include both sides of the limits: 0x1f is the last control character and the space
  // the first plain one, 0x7f is escaped and 0x80 is not. Zero is left out because it would end
  // the C string.
  const unsigned char kSpecial[] = {'"', '\\', '\n', 0x01, 0x1f, 0x7f, 0x80, 0xff, ' '};
  // A length of 26 spans three words of eight bytes with two bytes left over, so the special byte
  // falls in whole words as well as in the remainder.
  for (size_t length = 1; length <= 26; ++length) {
    for (size_t position = 0; position < length; ++position) {
      for (const unsigned char special : kSpecial) {
        std::string value(length, 'x');
        value[position] = static_cast<char>(special);
        std::string written;
        for (const char c : value) written += escaped_byte(static_cast<unsigned char>(c));
        trv_json_doc doc;
        trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
        trv_json_put_string(doc, value.c_str(), value.c_str(), TRV_JSON_STRING);
        ASSERT_EQ("{\"" + written + "\":\"" + written + "\"}", text_of(doc))
            << "length " << length << ", byte " << int{special} << " at " << position;
      }
    }
  }
}

TEST(JsonBuilder, NumbersOfEveryDigitCount) {
  uint64_t value = 0;
  for (int digits = 1; digits <= 20; ++digits) {
    // With value 9 the numbers are 9, 10 and 99, so the step from one digit count to the next is
    // covered. In the last round value is nineteen nines, and value * 10 + 9 wraps to
    // 7766279631452241919. Unsigned wrapping is well defined, and the same n is used on both
    // sides.
    for (const uint64_t n : {value, value + 1, value * 10 + 9}) {
      trv_json_doc doc;
      trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
      trv_json_put_uint64(doc, "n", n);
      EXPECT_EQ("{\"n\":" + std::to_string(n) + "}", text_of(doc));
    }
    value = value * 10 + 9;
  }
}

TEST(JsonBuilder, DeeplyNestedContainersKeepTheirClosingBrackets) {
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  // Starts with the bracket of the root. Each container opened puts its own in front, since the
  // innermost closes first.
  std::string closing = "}";
  for (int i = 0; i < 41; ++i) {  // arrays in objects, objects in arrays, an array inmost
    if (i % 2 == 0) {
      trv_json_open_array(doc, "a");
      closing = "]" + closing;
    } else {
      trv_json_open_object(doc, nullptr);
      closing = "}" + closing;
    }
  }
  trv_json_put_string(doc, nullptr, "v", TRV_JSON_STRING);
  const std::string text = text_of(doc);
  EXPECT_EQ(closing, text.substr(text.size() - closing.size()));
  trv_json_range root;
  // The comparison above sees only the tail, so the parser checks the opening part as well.
  EXPECT_EQ(SUCCEED, trv_json_parse_text(doc.text, root)) << text;
}

// The number kind only leaves out the quotes around the value. The text is escaped but not checked
// for being a number, so that is up to the caller.
TEST(JsonBuilder, NumberValuesAreEscapedToo) {
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  trv_json_put_string(doc, "n", "1\"", TRV_JSON_NUMBER);
  EXPECT_EQ("{\"n\":1\\\"}", text_of(doc));
}

TEST(JsonBuilder, OutgrowsTheBuiltInStorage) {
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  trv_json_open_array(doc, "data");
  std::string expected = "{\"data\":[";
  const std::string value(100, 'v');
  for (int i = 0; i < 100; ++i) {
    trv_json_open_object(doc, nullptr);
    trv_json_put_uint64(doc, "id", static_cast<uint64_t>(i));
    trv_json_put_string(doc, "value", value.c_str(), TRV_JSON_STRING);
    trv_json_end(doc);
    expected += (i != 0 ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"value\":\"" + value + "\"}";
    // Still in the built-in storage while the document and its zero fit there.
    if (doc.length < TRV_JSON_STAT_BUF_LEN) {
      EXPECT_EQ(doc.fixed_buf, doc.text);
    }
  }
  expected += "]}";
  EXPECT_NE(doc.fixed_buf, doc.text);
  // The finished text is 12100 characters long. That is too much for 4096 and for 8192, so
  // doubling ends at 16384.
  EXPECT_EQ(16384u, doc.capacity);
  EXPECT_EQ(expected, text_of(doc));
  // Counting up to the first zero must give the full length, which shows that the text is
  // terminated at its end and nowhere earlier.
  EXPECT_EQ(expected.size(), std::string(doc.text).size());

  trv_json_reset(doc);
  EXPECT_STREQ("{}", doc.text);
  EXPECT_EQ(16384u, doc.capacity);  // storage kept
  trv_json_put_string(doc, "k", "v", TRV_JSON_STRING);
  EXPECT_STREQ("{\"k\":\"v\"}", doc.text);
  trv_json_release(doc);
}

// A requested size above the built-in storage is taken as it is, not rounded up to a power of two.
TEST(JsonBuilder, LargeInitialCapacityIsAllocatedExactly) {
  trv_json_doc doc;
  trv_json_create(doc, 10000);
  EXPECT_NE(doc.fixed_buf, doc.text);
  EXPECT_EQ(10000u, doc.capacity);
  EXPECT_STREQ("{}", doc.text);
}

TEST(JsonBuilder, DocumentOfExactly4095CharactersStaysInBuiltInStorage) {
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  // {"k":"...."} is 8 characters around the value.
  const std::string value(TRV_JSON_STAT_BUF_LEN - 1 - 8, 'x');
  // The value has 4087 characters, which makes 4095 with the 8 around it. The closing zero takes
  // the last of the 4096 bytes.
  trv_json_put_string(doc, "k", value.c_str(), TRV_JSON_STRING);
  EXPECT_EQ(4095u, doc.length);
  EXPECT_EQ(doc.fixed_buf, doc.text);
  // An empty number without a name adds nothing but its comma. That makes 4096 characters and a
  // zero, one byte too many, so the capacity doubles to 8192.
  trv_json_put_string(doc, nullptr, "", TRV_JSON_NUMBER);  // one comma more
  EXPECT_NE(doc.fixed_buf, doc.text);
  EXPECT_EQ(8192u, doc.capacity);
  EXPECT_EQ(4096u, std::string(doc.text).size());
}

TEST(JsonBuilder, BuiltDocumentsValidate) {
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  trv_json_open_object(doc, "o");
  trv_json_open_array(doc, "a");
  // The value mixes a control character, 0x7f, a backslash and a quote, so the parser meets the
  // builder's escapes. The object and array stay open on purpose.
  trv_json_put_string(doc, nullptr, "ctl\x01\x7f\\\"", TRV_JSON_STRING);
  trv_json_range range;
  EXPECT_EQ(SUCCEED, trv_json_parse_text(doc.text, range)) << trv_json_error();
}

}  // namespace
