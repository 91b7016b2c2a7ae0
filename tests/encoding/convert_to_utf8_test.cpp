/*
 * Checks convert_to_utf8, which takes raw bytes, their length and an encoding name and returns
 * UTF-8 text. One parameterised test serves the tables, which are grouped by kind of encoding:
 * names that leave the bytes alone, single-byte pages, UTF-16, UTF-32 and UTF-8 itself. The
 * expectations show that malformed input does not make the call fail: bad units become replacement
 * characters and the text around them survives. Two plain tests at the end cover long input and
 * the length argument.
 */
#include <gtest/gtest.h>

#include <string>

#include "text_samples.h"
#include "trv/encoding.h"

namespace {

using namespace std::string_literals;

// Compared with UTF-8 output, so the compiler has to store this literal as UTF-8: 12 bytes for six
// letters.
const std::string kPrivet = "Привет";
// One byte per letter, the same six letters as kPrivet.
const std::string kPrivetCp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
const std::string kPrivetKoi8r = "\xF0\xD2\xC9\xD7\xC5\xD4";
// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kReplacement = "\xEF\xBF\xBD";
// In UTF-16 this is the pair D83D DE00; the lone surrogate rows use those halves separately.
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, outside the basic plane

struct convert_case {
  const char* label;
  const char* encoding;
  // A std::string and not a C string, because UTF-16 and UTF-32 samples contain zero bytes that
  // would end a C string early.
  std::string bytes;
  std::string expected;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// convert_case. It makes a failing row appear by its label and not as a dump of the struct.
void PrintTo(const convert_case& c, std::ostream* os) { *os << c.label; }

class ConvertToUtf8 : public testing::TestWithParam<convert_case> {};

TEST_P(ConvertToUtf8, GivesTheExpectedText) {
  const convert_case& c = GetParam();
  EXPECT_EQ(c.expected, convert_to_utf8(c.bytes.data(), c.bytes.size(), c.encoding));
}

// With an empty, null or unrecognised name the input comes back byte for byte. That includes names
// which differ from a known one only in case, so "windows-1251" converts nothing while
// "WINDOWS-1251" does. The last row shows that the result is sized by length, not by the first
// zero byte.
INSTANTIATE_TEST_SUITE_P(
    PassThrough, ConvertToUtf8,
    testing::Values(convert_case{"empty name", "", kPrivetCp1251, kPrivetCp1251},
                    convert_case{"no name", nullptr, kPrivetCp1251, kPrivetCp1251},
                    convert_case{"unknown name", "NO-SUCH-ENCODING", kPrivetCp1251, kPrivetCp1251},
                    convert_case{"upper-case cp form", "CP1251", kPrivetCp1251, kPrivetCp1251},
                    convert_case{"lower-case table name", "windows-1251", kPrivetCp1251, kPrivetCp1251},
                    convert_case{"NUL bytes kept", "", bytes_of({'a', 0, 'b'}), bytes_of({'a', 0, 'b'})}));

// The same text is reached by name, by bare number and by "cp" number. The "ANSI" row keeps to
// ASCII because the meaning of higher bytes under that page depends on the system's settings. In
// the euro row, the space after \x80 also ends the hex escape; a digit directly after it would be
// read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    CodePages, ConvertToUtf8,
    testing::Values(convert_case{"cp1251 by name", "WINDOWS-1251", kPrivetCp1251, kPrivet},
                    convert_case{"cp1251 by number", "1251", kPrivetCp1251, kPrivet},
                    convert_case{"cp1251 by cp number", "cp1251", kPrivetCp1251, kPrivet},
                    convert_case{"koi8-r by name", "KOI8-R", kPrivetKoi8r, kPrivet},
                    convert_case{"koi8-r by number", "20866", kPrivetKoi8r, kPrivet},
                    convert_case{"koi8-r by cp number", "cp20866", kPrivetKoi8r, kPrivet},
                    convert_case{"cp866", "CP866", "\x8F\xE0\xA8\xA2\xA5\xE2", kPrivet},
                    convert_case{"latin-1", "ISO-8859-1", "caf\xE9", "café"},
                    convert_case{"cp1252 euro", "WINDOWS-1252", "\x80 5", "€ 5"},
                    convert_case{"ascii", "US-ASCII", "plain text\r\n", "plain text\r\n"},
                    convert_case{"ansi with ascii text", "ANSI", "plain", "plain"},
                    convert_case{"cp1251 with line end", "WINDOWS-1251", kPrivetCp1251 + "\r\n", kPrivet + "\r\n"},
                    convert_case{"nothing to convert", "WINDOWS-1251", "", ""}));

// Names without a byte order, such as "UTF-16" and "UCS-2", mean little-endian, and unlike the
// single-byte names these are also accepted in lower case. A leading byte order mark is not
// stripped: it comes out in its UTF-8 form. Bytes are taken in pairs, so 41 00 42 gives "A" and
// the odd byte is dropped. In 3D D8 41 00 the high surrogate D83D has no partner, so it becomes
// one replacement character and the "A" after it is kept.
INSTANTIATE_TEST_SUITE_P(
    Utf16, ConvertToUtf8,
    testing::Values(
        convert_case{"code page 1200", "UTF-16", bytes_of({0x41, 0, 0x0D, 0, 0x0A, 0}), "A\r\n"},
        convert_case{"code page 1201", "UNICODEFFFE", bytes_of({0, 0x41}), "A"},
        convert_case{"1200 by number", "1200", to_utf16le(kPrivet), kPrivet},
        convert_case{"1201 by cp number", "cp1201", to_utf16be(kPrivet), kPrivet},
        convert_case{"UTF-16LE", "UTF-16LE", to_utf16le(kPrivet), kPrivet},
        convert_case{"utf-16le in lower case", "utf-16le", to_utf16le(kPrivet), kPrivet},
        convert_case{"UTF16LE", "UTF16LE", to_utf16le(kPrivet), kPrivet},
        convert_case{"UTF16", "UTF16", to_utf16le(kPrivet), kPrivet},
        convert_case{"UNICODE", "UNICODE", to_utf16le(kPrivet), kPrivet},
        convert_case{"UNICODELITTLE", "UNICODELITTLE", to_utf16le(kPrivet), kPrivet},
        convert_case{"UCS-2", "UCS-2", to_utf16le(kPrivet), kPrivet},
        convert_case{"UCS-2LE", "UCS-2LE", to_utf16le(kPrivet), kPrivet},
        convert_case{"UTF-16BE", "UTF-16BE", to_utf16be(kPrivet), kPrivet},
        convert_case{"UTF16BE", "UTF16BE", to_utf16be(kPrivet), kPrivet},
        convert_case{"UNICODEBIG", "UNICODEBIG", to_utf16be(kPrivet), kPrivet},
        convert_case{"UCS-2BE", "ucs-2be", to_utf16be(kPrivet), kPrivet},
        convert_case{"little-endian mark kept", "UTF-16LE", to_utf16le("A", true), kUtf8Bom + "A"},
        convert_case{"big-endian mark kept", "UTF-16BE", to_utf16be("A", true), kUtf8Bom + "A"},
        convert_case{"odd last byte ignored", "UTF-16", bytes_of({0x41, 0, 0x42}), "A"},
        convert_case{"single byte gives nothing", "UTF-16LE", "A", ""},
        convert_case{"surrogate pair", "UTF-16LE", to_utf16le(kEmoji), kEmoji},
        convert_case{"surrogate pair big-endian", "UTF-16BE", to_utf16be(kEmoji), kEmoji},
        convert_case{"lone high surrogate", "UTF-16LE", bytes_of({0x3D, 0xD8, 0x41, 0}), kReplacement + "A"},
        convert_case{"lone low surrogate", "UTF-16LE", bytes_of({0x00, 0xDE}), kReplacement},
        convert_case{"high surrogate at the end", "UTF-16LE", bytes_of({0x41, 0, 0x3D, 0xD8}), "A" + kReplacement},
        convert_case{"NUL character kept", "UTF-16LE", bytes_of({0x41, 0, 0, 0, 0x42, 0}), bytes_of({'A', 0, 'B'})}));

// Four bytes make one character. 00 00 11 00 read little-endian is 0x110000, one past the last
// code point 0x10FFFF, and 00 00 D8 00 read big-endian is the surrogate D800; each gives one
// replacement character. In the partial row the s suffix keeps the two zero bytes after "C", so
// the tail really is three bytes, one short of a unit.
INSTANTIATE_TEST_SUITE_P(
    Utf32, ConvertToUtf8,
    testing::Values(convert_case{"UTF-32", "UTF-32", to_utf32le(kPrivet + kEmoji), kPrivet + kEmoji},
                    convert_case{"UTF-32LE", "UTF-32LE", to_utf32le(kPrivet), kPrivet},
                    convert_case{"UTF32", "UTF32", to_utf32le(kPrivet), kPrivet},
                    convert_case{"utf32le in lower case", "utf32le", to_utf32le(kPrivet), kPrivet},
                    convert_case{"12000 by number", "12000", to_utf32le(kPrivet), kPrivet},
                    convert_case{"UTF-32BE", "UTF-32BE", to_utf32be(kPrivet + kEmoji), kPrivet + kEmoji},
                    convert_case{"UTF32BE", "UTF32BE", to_utf32be(kPrivet), kPrivet},
                    convert_case{"12001 by cp number", "cp12001", to_utf32be(kPrivet), kPrivet},
                    convert_case{"mark kept", "UTF-32LE", to_utf32le("A", true), kUtf8Bom + "A"},
                    convert_case{"partial last unit ignored", "UTF-32LE", to_utf32le("AB") + "C\0\0"s, "AB"},
                    convert_case{"value above the range", "UTF-32LE", bytes_of({0, 0, 0x11, 0}), kReplacement},
                    convert_case{"surrogate value", "UTF-32BE", bytes_of({0, 0, 0xD8, 0}), kReplacement},
                    convert_case{"all bits set", "UTF-32", bytes_of({0xFF, 0xFF, 0xFF, 0xFF}), kReplacement}));

// UTF-8 input is validated, not just copied, and the number of replacement characters matters. A
// sequence that could still have become valid counts once: E2 82 followed by "x" gives one, and
// the "x" is kept. Bytes that cannot form any valid start count separately: C0 80 gives two, ED A0
// 80 three, and F4 90 80 80 four, because F4 may only be followed by 80 to 8F.
INSTANTIATE_TEST_SUITE_P(
    Utf8, ConvertToUtf8,
    testing::Values(convert_case{"valid text", "UTF-8", kPrivet + kEmoji, kPrivet + kEmoji},
                    convert_case{"by number", "65001", kPrivet, kPrivet},
                    convert_case{"mark kept", "UTF-8", kUtf8Bom + "A", kUtf8Bom + "A"},
                    convert_case{"over-long NUL", "UTF-8", "\xC0\x80", kReplacement + kReplacement},
                    convert_case{"surrogate", "UTF-8", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
                    convert_case{"cut character", "UTF-8", "a\xD0", "a" + kReplacement},
                    convert_case{"cut three-byte character", "UTF-8", "\xE2\x82x", kReplacement + "x"},
                    convert_case{"stray continuation", "UTF-8", "\x80z", kReplacement + "z"},
                    convert_case{"above the range", "UTF-8", "\xF4\x90\x80\x80",
                                 kReplacement + kReplacement + kReplacement + kReplacement}));

TEST(ConvertToUtf8Long, TextBeyondTheStackBufferConvertsWhole) {
  std::string cp1251, expected;
  // 700 rounds give 4200 bytes of single-byte input and 8400 bytes of expected UTF-8. Comparing
  // the whole text exposes a cut, a lost piece or a repeated one.
  for (int i = 0; i < 700; ++i) {
    cp1251 += kPrivetCp1251;
    expected += kPrivet;
  }
  EXPECT_EQ(expected, convert_to_utf8(cp1251.data(), cp1251.size(), "WINDOWS-1251"));
  // Also 8400 bytes, as each letter takes two bytes in UTF-16.
  const std::string utf16 = to_utf16le(expected);
  EXPECT_EQ(expected, convert_to_utf8(utf16.data(), utf16.size(), "UTF-16LE"));
}

TEST(ConvertToUtf8Long, OnlyTheGivenBytesAreRead) {
  // The extra letters follow the sample directly with no zero byte between, so a converter that
  // ignored the length would return "tail" as well.
  const std::string text = kPrivetCp1251 + "tail";
  EXPECT_EQ(kPrivet, convert_to_utf8(text.data(), kPrivetCp1251.size(), "WINDOWS-1251"));
  // Length 0 gives empty text even though the pointer refers to ten readable bytes.
  EXPECT_EQ("", convert_to_utf8(text.data(), 0, "KOI8-R"));
  // A null pointer is accepted when the length is 0.
  EXPECT_EQ("", convert_to_utf8(nullptr, 0, "UTF-16LE"));
}

}  // namespace
