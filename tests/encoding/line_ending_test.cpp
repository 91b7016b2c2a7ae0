/*
 * Checks the CR and LF byte patterns and the character width that line_ending_for_encoding gives
 * for an encoding name. A table of names with their expected patterns feeds one parameterized
 * test, which compares all three results. The rows cover two- and four-byte encodings in both byte
 * orders, names in other letter case, and names that get the one-byte endings.
 */
#include <gtest/gtest.h>

#include <string>

#include "trv/encoding.h"

namespace {

using namespace std::string_literals;

struct ending_case {
  const char* encoding;
  // The patterns are std::string and not C strings because the wide ones hold NUL bytes.
  std::string cr;
  std::string lf;
  size_t width;
};

// Streaming a null character pointer is undefined, and the table has a row with a null name, so a
// text stands in for it.
void PrintTo(const ending_case& c, std::ostream* os) { *os << (c.encoding ? c.encoding : "(null)"); }

class LineEnding : public testing::TestWithParam<ending_case> {};

TEST_P(LineEnding, GivesThePatternsOfTheEncoding) {
  const ending_case& c = GetParam();
  const line_ending_pattern ending = line_ending_for_encoding(c.encoding);
  EXPECT_EQ(c.cr, std::string(ending.cr));
  EXPECT_EQ(c.lf, std::string(ending.lf));
  EXPECT_EQ(c.width, ending.width);
}

// The s suffix keeps the length of the literal. Without it the string would end at the first NUL:
// "\x0d\0" would shrink to one byte and "\0\x0d" to none.
const std::string kCr16le = "\x0d\0"s, kLf16le = "\x0a\0"s;
const std::string kCr16be = "\0\x0d"s, kLf16be = "\0\x0a"s;
const std::string kCr32le = "\x0d\0\0\0"s, kLf32le = "\x0a\0\0\0"s;
const std::string kCr32be = "\0\0\0\x0d"s, kLf32be = "\0\0\0\x0a"s;

// UTF-16, UCS-2 and UTF-32 without a byte order are expected to be little-endian. UTF-16X and
// UTF-1 expect one-byte endings, so a lookup that matched only the start of a name would fail
// here.
INSTANTIATE_TEST_SUITE_P(
    Table, LineEnding,
    testing::Values(
        ending_case{"UNICODE", kCr16le, kLf16le, 2}, ending_case{"UNICODELITTLE", kCr16le, kLf16le, 2},
        ending_case{"UTF-16", kCr16le, kLf16le, 2}, ending_case{"UTF-16LE", kCr16le, kLf16le, 2},
        ending_case{"UTF16", kCr16le, kLf16le, 2}, ending_case{"UTF16LE", kCr16le, kLf16le, 2},
        ending_case{"UCS-2", kCr16le, kLf16le, 2}, ending_case{"UCS-2LE", kCr16le, kLf16le, 2},
        ending_case{"utf-16le", kCr16le, kLf16le, 2}, ending_case{"Ucs-2", kCr16le, kLf16le, 2},
        ending_case{"UNICODEBIG", kCr16be, kLf16be, 2}, ending_case{"UNICODEFFFE", kCr16be, kLf16be, 2},
        ending_case{"UTF-16BE", kCr16be, kLf16be, 2}, ending_case{"UTF16BE", kCr16be, kLf16be, 2},
        ending_case{"UCS-2BE", kCr16be, kLf16be, 2}, ending_case{"unicodefffe", kCr16be, kLf16be, 2},
        ending_case{"UTF-32", kCr32le, kLf32le, 4}, ending_case{"UTF-32LE", kCr32le, kLf32le, 4},
        ending_case{"UTF32", kCr32le, kLf32le, 4}, ending_case{"UTF32LE", kCr32le, kLf32le, 4},
        ending_case{"utf-32", kCr32le, kLf32le, 4}, ending_case{"UTF-32BE", kCr32be, kLf32be, 4},
        ending_case{"UTF32BE", kCr32be, kLf32be, 4}, ending_case{"utf32be", kCr32be, kLf32be, 4},
        ending_case{"", "\r", "\n", 1}, ending_case{nullptr, "\r", "\n", 1}, ending_case{"UTF-8", "\r", "\n", 1},
        ending_case{"WINDOWS-1251", "\r", "\n", 1}, ending_case{"1200", "\r", "\n", 1},
        ending_case{"UTF-16X", "\r", "\n", 1}, ending_case{"UTF-1", "\r", "\n", 1}));

}  // namespace
