/*
 * Checks how an item_result turns the value it holds into another kind on request. A converter
 * returns a pointer to the value, or null when nothing held can be converted, and the converted
 * value is kept in the same record beside the original. The kinds field is a set of bits that
 * tells which values are present, so the tests look at both the pointers and the bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "trv/sysinfo.h"

namespace {

// An empty optional means that the conversion must return null.
struct TextCase {
  const char* text;
  std::optional<uint64_t> as_uint64;
  std::optional<double> as_double;
};

class TextConversions : public ::testing::TestWithParam<TextCase> {};

// The same text converts alike whether it is a string or a text value.
TEST_P(TextConversions, StringAndTextToNumbers) {
  const TextCase& c = GetParam();
  for (int kind : {RESULT_STRING, RESULT_TEXT}) {
    item_result result;
    if (kind == RESULT_STRING) {
      set_result_string(result, c.text);
    } else {
      set_result_text(result, c.text);
    }
    const uint64_t* u = result_as_uint64(result);
    ASSERT_EQ(c.as_uint64.has_value(), u != nullptr) << '"' << c.text << '"';
    if (u != nullptr) {
      EXPECT_EQ(*c.as_uint64, *u) << c.text;
    }

    // Works on the record that the integer conversion may already have added to, so the order of
    // the two requests must not spoil the answer.
    const double* d = result_as_double(result);
    ASSERT_EQ(c.as_double.has_value(), d != nullptr) << '"' << c.text << '"';
    if (d != nullptr) {
      EXPECT_DOUBLE_EQ(*c.as_double, *d) << c.text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextConversions,
    ::testing::Values(TextCase{" 12.000 ", 12, 12.0}, TextCase{"12.5", std::nullopt, 12.5},
                      TextCase{"+5", 5, 5.0}, TextCase{"\"7\"", 7, 7.0}, TextCase{"1e3", std::nullopt, 1000.0},
                      TextCase{"-3", std::nullopt, -3.0}, TextCase{"18446744073709551615", UINT64_MAX, 1.8446744073709552e19},
                      TextCase{"18446744073709551616", std::nullopt, 1.8446744073709552e19},
                      TextCase{"", std::nullopt, std::nullopt}, TextCase{".", std::nullopt, std::nullopt},
                      TextCase{"0.0", 0, 0.0}, TextCase{".5", std::nullopt, 0.5}, TextCase{"5.", 5, 5.0},
                      TextCase{"1e", std::nullopt, std::nullopt}, TextCase{"12abc", std::nullopt, std::nullopt},
                      TextCase{"2.5E-1", std::nullopt, 0.25}));

TEST(ResultConversions, NumbersBetweenKinds) {
  item_result result;
  set_result_double(result, 9.5);
  ASSERT_NE(nullptr, result_as_uint64(result));
  // The fraction is cut off, not rounded: 9.5 gives 9.
  EXPECT_EQ(9u, result.uint_value);
  EXPECT_EQ(RESULT_DOUBLE | RESULT_UINT64, result.kinds);  // the conversion is cached

  item_result big;
  set_result_double(big, 1.8e19);  // above 2^63: still an unsigned value
  EXPECT_EQ(UINT64_C(18000000000000000000), *result_as_uint64(big));

  item_result top_bit;
  set_result_uint64(top_bit, UINT64_MAX);
  // Treating the value as signed on the way would give -1 here.
  EXPECT_DOUBLE_EQ(1.8446744073709552e19, *result_as_double(top_bit));

  item_result fraction;
  set_result_double(fraction, 0.5);
  EXPECT_EQ("0.500000", *result_as_string(fraction));
  EXPECT_EQ("0.500000", *result_as_text(fraction));
}

// The cut comes before the carriage return, and the stored text keeps both lines.
TEST(ResultConversions, TextToStringKeepsTheFirstLine) {
  item_result result;
  set_result_text(result, "first\r\nsecond");
  EXPECT_EQ("first", *result_as_string(result));
  EXPECT_EQ("first\r\nsecond", *result_as_text(result));
}

// The text wins although the number was set first, so the order of setting does not matter.
TEST(ResultConversions, LogPrefersStringThenTextThenNumbers) {
  item_result result;
  set_result_uint64(result, 42);
  set_result_text(result, "text");
  const log_record* record = result_as_log(result);
  ASSERT_NE(nullptr, record);
  EXPECT_EQ("text", record->value);
  EXPECT_EQ(0, record->timestamp);

  item_result number;
  set_result_uint64(number, 42);
  EXPECT_EQ("42", result_as_log(number)->value);
}

// A message is no source for a value: each converter returns null and leaves the message in place.
TEST(ResultConversions, NothingToConvertFrom) {
  item_result result;
  set_result_message(result, "why");
  EXPECT_EQ(nullptr, result_as_uint64(result));
  EXPECT_EQ(nullptr, result_as_double(result));
  EXPECT_EQ(nullptr, result_as_string(result));
  EXPECT_EQ(nullptr, result_as_text(result));
  EXPECT_EQ(nullptr, result_as_log(result));
  EXPECT_EQ("why", *result_message(result));
  EXPECT_EQ(nullptr, result_value_by_kind(result, 64));
  // Compares addresses: both calls must return the one message held in the record, not a copy.
  EXPECT_EQ(result_message(result), result_value_by_kind(result, RESULT_MESSAGE));
}

// Both the bits and the values must go, or a reused record would still offer its old message.
TEST(ResultConversions, ReleaseClearsEveryKind) {
  item_result result;
  set_result_string(result, "x");
  set_result_message(result, "y");
  result_release(result);
  EXPECT_EQ(0, result.kinds);
  EXPECT_EQ(nullptr, result_message(result));
}

}  // namespace
