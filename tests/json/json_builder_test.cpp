#include <gtest/gtest.h>

#include <string>

#include "trv/common.h"
#include "trv/json.h"

namespace {

std::string text_of(const trv_json_doc& doc) { return std::string(doc.text, doc.length); }

TEST(JsonBuilder, CreateGivesAnEmptyRootObject) {
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  EXPECT_STREQ("{}", doc.text);
  EXPECT_EQ(2u, doc.length);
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
  trv_json_put_string(doc, "z", nullptr, TRV_JSON_STRING);
  trv_json_put_uint64(doc, "max", 18446744073709551615ULL);
  trv_json_open_array(doc, "list");
  trv_json_put_string(doc, nullptr, "x", TRV_JSON_STRING);
  trv_json_put_uint64(doc, nullptr, 0);
  trv_json_open_array(doc, nullptr);
  EXPECT_EQ("{\"s\":\"1\",\"n\":1,\"z\":null,\"max\":18446744073709551615,\"list\":[\"x\",0,[]]}", text_of(doc));
  EXPECT_EQ(3, doc.depth);
}

struct escape_case {
  const char* value;
  const char* written;
};

class JsonBuilderEscaping : public ::testing::TestWithParam<escape_case> {};

TEST_P(JsonBuilderEscaping, EscapesNamesAndValues) {
  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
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
  EXPECT_EQ(16384u, doc.capacity);
  EXPECT_EQ(expected, text_of(doc));
  EXPECT_EQ(expected.size(), std::string(doc.text).size());

  trv_json_reset(doc);
  EXPECT_STREQ("{}", doc.text);
  EXPECT_EQ(16384u, doc.capacity);  // storage kept
  trv_json_put_string(doc, "k", "v", TRV_JSON_STRING);
  EXPECT_STREQ("{\"k\":\"v\"}", doc.text);
  trv_json_release(doc);
}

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
  trv_json_put_string(doc, "k", value.c_str(), TRV_JSON_STRING);
  EXPECT_EQ(4095u, doc.length);
  EXPECT_EQ(doc.fixed_buf, doc.text);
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
  trv_json_put_string(doc, nullptr, "ctl\x01\x7f\\\"", TRV_JSON_STRING);
  trv_json_range range;
  EXPECT_EQ(SUCCEED, trv_json_parse_text(doc.text, range)) << trv_json_error();
}

}  // namespace
