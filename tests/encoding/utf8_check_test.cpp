/*
 * Checks the UTF-8 helpers for validity, for the byte length of the first characters, for the
 * character count and for the length told by a lead byte. The first two run over tables, the lead
 * length over all 256 byte values. The helpers treat malformed bytes differently: the validity
 * check fails the text, the prefix stops before them, and the count looks only at whether a byte
 * is a continuation.
 */
#include <gtest/gtest.h>

#include <string>

#include "trv/common.h"
#include "trv/encoding.h"

namespace {

struct validity_case {
  const char* label;
  const char* text;
  int status;
};

// Prints the label because many of the texts are not valid UTF-8.
void PrintTo(const validity_case& c, std::ostream* os) { *os << c.label; }

class Utf8Valid : public testing::TestWithParam<validity_case> {};

TEST_P(Utf8Valid, JudgesTheWholeText) { EXPECT_EQ(GetParam().status, trv_utf8_valid(GetParam().text)); }

// Many rows stand on either side of a limit. F4 8F BF BF is U+10FFFF, the last character, and F4
// 90 80 80 would be the next value. ED 9F BF is U+D7FF, and ED A0 80 would be the first surrogate,
// U+D800. E0 9F BF is over-long because it spells U+07FF, which fits in two bytes.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Valid,
    testing::Values(validity_case{"empty", "", SUCCEED}, validity_case{"ascii", "host-01.example", SUCCEED},
                    validity_case{"cyrillic", "Привет", SUCCEED}, validity_case{"emoji", "\xF0\x9F\x98\x80", SUCCEED},
                    validity_case{"last character", "\xF4\x8F\xBF\xBF", SUCCEED},
                    validity_case{"before the surrogates", "\xED\x9F\xBF", SUCCEED},
                    validity_case{"after the surrogates", "\xEE\x80\x80", SUCCEED},
                    // U+1D800 shares its low bits with the surrogates but is a character.
                    validity_case{"U+1D800", "\xF0\x9D\xA0\x80", SUCCEED},
                    validity_case{"U+10D800", "\xF4\x8D\xA0\x80", SUCCEED},
                    validity_case{"over-long NUL", "\xC0\x80", FAIL}, validity_case{"lead C1", "\xC1\xBF", FAIL},
                    validity_case{"surrogate", "\xED\xA0\x80", FAIL},
                    validity_case{"last surrogate", "\xED\xBF\xBF", FAIL},
                    validity_case{"over-long three bytes", "\xE0\x9F\xBF", FAIL},
                    validity_case{"over-long four bytes", "\xF0\x8F\xBF\xBF", FAIL},
                    validity_case{"above the range", "\xF4\x90\x80\x80", FAIL},
                    validity_case{"five bytes", "\xF8\x88\x80\x80\x80", FAIL},
                    validity_case{"six bytes", "\xFC\x84\x80\x80\x80\x80", FAIL},
                    validity_case{"over-long five bytes", "\xF8\x80\x80\x80\x80", FAIL},
                    validity_case{"byte FE", "a\xFE", FAIL}, validity_case{"byte FF", "\xFF", FAIL},
                    validity_case{"stray continuation", "a\x80", FAIL},
                    validity_case{"cut at the end", "ab\xD0", FAIL},
                    validity_case{"cut by ascii", "\xE2\x82z", FAIL},
                    validity_case{"bad second of four", "\xF0\x9F\x28\x80", FAIL}));

struct prefix_case {
  const char* text;
  size_t characters;
  size_t bytes;
};

class Utf8PrefixBytes : public testing::TestWithParam<prefix_case> {};

TEST_P(Utf8PrefixBytes, CountsTheBytesOfTheFirstCharacters) {
  EXPECT_EQ(GetParam().bytes, trv_utf8_prefix_bytes(GetParam().text, GetParam().characters));
}

// The first text is one byte and a two-byte character, so two characters take 3 bytes, and asking
// for a third still gives 3. The literals before "cd" are split because c and d are hex digits and
// would otherwise be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8PrefixBytes,
    testing::Values(prefix_case{"a\xD0\x96", 1, 1}, prefix_case{"a\xD0\x96", 2, 3}, prefix_case{"a\xD0\x96", 3, 3},
                    prefix_case{"a\xD0\x96", 0, 0}, prefix_case{"", 5, 0},
                    prefix_case{"\xF0\x9F\x98\x80z", 1, 4}, prefix_case{"\xF0\x9F\x98\x80z", 2, 5},
                    prefix_case{"ab\x80" "cd", 4, 2},   // a continuation byte cannot start a character
                    prefix_case{"ab\xF8" "cd", 4, 2},   // nor can a five-byte lead
                    prefix_case{"a\xE2\x82", 2, 1}));  // the NUL cuts the last character

// Counting does not validate: in the last text FF and C0 add one each, although neither can occur
// in valid UTF-8, and the two 80 bytes add nothing.
TEST(Utf8Counts, CharacterCountSkipsContinuationBytes) {
  EXPECT_EQ(0u, trv_utf8_char_count(""));
  EXPECT_EQ(3u, trv_utf8_char_count("abc"));
  EXPECT_EQ(6u, trv_utf8_char_count("Привет"));
  EXPECT_EQ(2u, trv_utf8_char_count("\xF0\x9F\x98\x80!"));
  EXPECT_EQ(2u, trv_utf8_char_count("\xFF\x80\x80\xC0"));  // every byte that is not 10xxxxxx
}

TEST(Utf8Counts, LeadLengthFollowsTheHighBits) {
  for (int b = 0; b < 256; ++b) {
    // Zero stays for the continuation bytes 80 to BF and for F8 to FF. C0 and C1 still give 2,
    // though no valid text holds them, so a non-zero length does not prove a valid lead.
    size_t expected = 0;
    if (b < 0x80) expected = 1;
    else if (b >= 0xC0 && b < 0xE0) expected = 2;
    else if (b >= 0xE0 && b < 0xF0) expected = 3;
    else if (b >= 0xF0 && b < 0xF8) expected = 4;
    EXPECT_EQ(expected, trv_utf8_lead_len(static_cast<unsigned char>(b))) << "byte " << b;
  }
}

}  // namespace
