/*
 * Runs read_text_line over real files and checks the pieces it returns, their byte counts and the
 * descriptor position. One sample document is encoded in several forms, written to a temporary
 * folder and read back through read_all_pieces, then compared both as raw bytes and after
 * conversion to UTF-8. A second table gives short byte strings with the exact pieces expected, for
 * lines cut by the buffer, incomplete characters and patterns that are not aligned. The last test
 * calls the reader directly, to show that each call goes on from where the descriptor stands.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_file.h"
#include "text_samples.h"
#include "trv/encoding.h"

namespace {

using namespace std::string_literals;

// The sample document: lines with CR LF, LF, an empty line, a lone CR and a last
// line without a line end.
const std::vector<std::string> kLines = {"Первая строка\r\n", "second line\n", "\r\n",
                                         "lone\r",            "carriage\n",    "Последняя строка"};
// The bytes are spelled out so that the expected text does not depend on any converter. Entry i
// must be the same line as kLines[i], because encoded_lines uses one index for all the lists.
const std::vector<std::string> kLinesCp1251 = {
    "\xCF\xE5\xF0\xE2\xE0\xFF \xF1\xF2\xF0\xEE\xEA\xE0\x0D\x0A", "second line\x0A", "\x0D\x0A", "lone\x0D",
    "carriage\x0A", "\xCF\xEE\xF1\xEB\xE5\xE4\xED\xFF\xFF \xF1\xF2\xF0\xEE\xEA\xE0"};
const std::vector<std::string> kLinesKoi8r = {
    "\xF0\xC5\xD2\xD7\xC1\xD1 \xD3\xD4\xD2\xCF\xCB\xC1\x0D\x0A", "second line\x0A", "\x0D\x0A", "lone\x0D",
    "carriage\x0A", "\xF0\xCF\xD3\xCC\xC5\xC4\xCE\xD1\xD1 \xD3\xD4\xD2\xCF\xCB\xC1"};

enum class form { utf8, utf8_bom, utf16le, utf16le_bom, utf16be, utf16be_bom, utf32le, utf32be, cp1251, koi8r };

// The document's lines as they stand in a file of the given form.
std::vector<std::string> encoded_lines(form f) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < kLines.size(); ++i) {
    // The lines are later joined into one file, so only the first may carry the byte order mark.
    const bool first = i == 0;
    switch (f) {
      case form::utf8: lines.push_back(kLines[i]); break;
      case form::utf8_bom: lines.push_back((first ? kUtf8Bom : "") + kLines[i]); break;
      case form::utf16le: lines.push_back(to_utf16le(kLines[i])); break;
      case form::utf16le_bom: lines.push_back(to_utf16le(kLines[i], first)); break;
      case form::utf16be: lines.push_back(to_utf16be(kLines[i])); break;
      case form::utf16be_bom: lines.push_back(to_utf16be(kLines[i], first)); break;
      case form::utf32le: lines.push_back(to_utf32le(kLines[i])); break;
      case form::utf32be: lines.push_back(to_utf32be(kLines[i])); break;
      case form::cp1251: lines.push_back(kLinesCp1251[i]); break;
      case form::koi8r: lines.push_back(kLinesKoi8r[i]); break;
    }
  }
  return lines;
}

// convert_to_utf8 is expected to keep the mark, so for these forms the expected text starts with
// kUtf8Bom. The UTF-32 forms are written without one.
bool has_byte_order_mark(form f) {
  return f == form::utf8_bom || f == form::utf16le_bom || f == form::utf16be_bom;
}

struct file_case {
  const char* label;
  form file_form;
  const char* encoding;
};

void PrintTo(const file_case& c, std::ostream* os) { *os << c.label; }

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& piece : pieces) all += piece;
  return all;
}

// Every piece that read_text_line returns until the end of the file, checking the
// count and the file position after each call.
std::vector<std::string> read_all_pieces(int fd, size_t buffer_size, const char* encoding) {
  std::vector<std::string> pieces;
  std::vector<char> buffer(buffer_size);  // exactly this large, so that AddressSanitizer sees any overrun
  // The sum starts at 0, so the descriptor must be freshly opened.
  int64_t position = 0;
  // The limit ends the test if the reader keeps returning data and never reports the end.
  for (int calls = 0; calls < 100000; ++calls) {
    const int n = read_text_line(fd, buffer.data(), buffer.size(), encoding);
    EXPECT_GE(n, 0);
    // Zero is the normal end; a negative count has just been recorded as a failure and also ends
    // the loop.
    if (n <= 0) break;
    EXPECT_LE(static_cast<size_t>(n), buffer_size);
    position += n;
    // Whatever the reader fetched beyond the end of the line must be given back: the offset has to
    // equal the sum of the returned counts, or the next call would lose bytes.
    EXPECT_EQ(position, descriptor_position(fd));
    pieces.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
  return pieces;
}

class ReadTextLineFile : public testing::TestWithParam<file_case> {
 protected:
  // GoogleTest builds a new fixture for every test, so each case works in its own folder.
  temporary_folder folder_;
};

TEST_P(ReadTextLineFile, ReadsEachLineWithItsEnding) {
  const file_case& c = GetParam();
  const std::vector<std::string> lines = encoded_lines(c.file_form);
  const open_file file(folder_.write_file("lines.txt", joined(lines)));
  ASSERT_GE(file.fd(), 0);

  // The buffer is larger than the whole document, so only line ends can separate the pieces.
  const std::vector<std::string> pieces = read_all_pieces(file.fd(), 65536, c.encoding);
  // A fatal check, since the loop below uses the same index for both lists.
  ASSERT_EQ(lines.size(), pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(lines[i], pieces[i]) << "line " << i;
    const std::string expected = (i == 0 && has_byte_order_mark(c.file_form) ? kUtf8Bom : "") + kLines[i];
    EXPECT_EQ(expected, convert_to_utf8(pieces[i].data(), pieces[i].size(), c.encoding)) << "line " << i;
  }
}

TEST_P(ReadTextLineFile, SplitsLinesLongerThanTheBuffer) {
  const file_case& c = GetParam();
  const std::string bytes = joined(encoded_lines(c.file_form));
  const std::filesystem::path path = folder_.write_file("split.txt", bytes);
  const size_t width = line_ending_for_encoding(c.encoding).width;
  const std::string expected_text = (has_byte_order_mark(c.file_form) ? kUtf8Bom : "") + joined(kLines);

  // 4 is the smallest buffer that holds a UTF-32 character. 5, 7 and 13 are not multiples of 2 or
  // 4, so part of the buffer must stay unused with the wide encodings.
  for (size_t buffer_size : {4u, 5u, 7u, 13u, 64u}) {
    SCOPED_TRACE("buffer of " + std::to_string(buffer_size) + " bytes");
    // Opened again for each size, so that reading starts at the beginning of the file.
    const open_file file(path);
    ASSERT_GE(file.fd(), 0);
    const std::vector<std::string> pieces = read_all_pieces(file.fd(), buffer_size, c.encoding);
    for (const std::string& piece : pieces) {
      EXPECT_EQ(0u, piece.size() % width);
      // The limit is the buffer size rounded down to whole characters: 7 bytes give 7 - 7 % 4 = 4
      // for UTF-32, 6 for UTF-16 and 7 for one-byte encodings.
      EXPECT_LE(piece.size(), buffer_size - buffer_size % width);
    }
    // The pieces are joined before conversion because a cut may fall inside a UTF-8 character:
    // with 5 bytes the first piece ends in the middle of the third Cyrillic letter.
    const std::string all = joined(pieces);
    EXPECT_EQ(bytes, all);
    EXPECT_EQ(expected_text, convert_to_utf8(all.data(), all.size(), c.encoding));
  }
}

// Some rows read the same bytes under several names, such as UTF-16LE and UCS-2, or 1251, cp1251
// and WINDOWS-1251, and expect the same lines from each.
INSTANTIATE_TEST_SUITE_P(
    Encodings, ReadTextLineFile,
    testing::Values(file_case{"utf8", form::utf8, "UTF-8"}, file_case{"utf8_as_bytes", form::utf8, ""},
                    file_case{"utf8_bom", form::utf8_bom, "UTF-8"},
                    file_case{"utf16le", form::utf16le, "UTF-16LE"},
                    file_case{"utf16le_bom", form::utf16le_bom, "UTF-16LE"},
                    file_case{"utf16le_as_utf16", form::utf16le_bom, "UTF-16"},
                    file_case{"utf16le_as_ucs2", form::utf16le, "UCS-2"},
                    file_case{"utf16be", form::utf16be, "UTF-16BE"},
                    file_case{"utf16be_bom", form::utf16be_bom, "UTF-16BE"},
                    file_case{"utf16be_as_unicodefffe", form::utf16be, "UNICODEFFFE"},
                    file_case{"utf32le", form::utf32le, "UTF-32LE"}, file_case{"utf32le_as_utf32", form::utf32le, "UTF-32"},
                    file_case{"utf32be", form::utf32be, "UTF-32BE"},
                    file_case{"cp1251_by_number", form::cp1251, "1251"},
                    file_case{"cp1251_by_cp_number", form::cp1251, "cp1251"},
                    file_case{"cp1251_by_name", form::cp1251, "WINDOWS-1251"},
                    file_case{"koi8r", form::koi8r, "KOI8-R"}));

}  // namespace

namespace {

struct piece_case {
  const char* label;
  std::string bytes;
  const char* encoding;
  size_t buffer_size;
  std::vector<std::string> pieces;
};

void PrintTo(const piece_case& c, std::ostream* os) { *os << c.label; }

class ReadTextLinePieces : public testing::TestWithParam<piece_case> {
 protected:
  temporary_folder folder_;
};

TEST_P(ReadTextLinePieces, ReturnsThesePieces) {
  const piece_case& c = GetParam();
  const open_file file(folder_.write_file("pieces.bin", c.bytes));
  ASSERT_GE(file.fd(), 0);
  // Comparing the whole list checks the number of pieces as well as each cut.
  EXPECT_EQ(c.pieces, read_all_pieces(file.fd(), c.buffer_size, c.encoding));
}

// In utf16_partial_character the third byte is half a character and is never returned. In
// crlf_split_by_buffer three bytes hold "ab\r", so the LF comes back as a line of its own, while
// four bytes keep the pair together. The misaligned case would hold an LF in little-endian order,
// but in big-endian its units are 0A00 and 7800, so nothing is cut. A 3-byte buffer cannot hold a
// UTF-32 character, so the first call returns 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTextLinePieces,
    testing::Values(
        piece_case{"utf16le_crlf", "a\0\r\0\n\0b\0"s, "UTF-16LE", 64, {"a\0\r\0\n\0"s, "b\0"s}},
        piece_case{"bytes_lone_cr", "a\rb", "", 64, {"a\r", "b"}},
        piece_case{"bytes_lf_cr", "a\n\rb\r", "", 64, {"a\n", "\r", "b\r"}},
        piece_case{"utf16_partial_character", "abc", "UTF-16", 64, {"ab"}},
        piece_case{"long_line", "abcdefghij\n", "", 4, {"abcd", "efgh", "ij\n"}},
        piece_case{"crlf_split_by_buffer", "ab\r\ncd", "", 3, {"ab\r", "\n", "cd"}},
        piece_case{"crlf_fits_buffer", "ab\r\ncd", "", 4, {"ab\r\n", "cd"}},
        // The LF after a CR must be read whole: half of it does not end the line.
        piece_case{"utf16_half_lf_after_cr", "a\0\r\0\n\0"s, "UTF-16LE", 5, {"a\0\r\0"s, "\n\0"s}},
        piece_case{"utf16_odd_buffer", "abcdefgh", "UTF-16LE", 5, {"abcd", "efgh"}},
        piece_case{"utf16be_line_end", "\0a\0\n\0b"s, "UTF-16BE", 64, {"\0a\0\n"s, "\0b"s}},
        piece_case{"utf16be_bytes_misaligned", "\n\0x\0"s, "UTF-16BE", 64, {"\n\0x\0"s}},
        piece_case{"utf32le_lines", "a\0\0\0\n\0\0\0b\0\0\0"s, "UTF-32LE", 64,
                   {"a\0\0\0\n\0\0\0"s, "b\0\0\0"s}},
        piece_case{"utf32le_buffer_under_width", "a\0\0\0"s, "UTF-32LE", 3, {}},
        piece_case{"utf32be_cr_only", "\0\0\0\r\0\0\0x"s, "UTF-32BE", 64, {"\0\0\0\r"s, "\0\0\0x"s}},
        piece_case{"empty_file", "", "UTF-16LE", 64, {}}));

TEST(ReadTextLinePosition, ContinuesFromTheCurrentPosition) {
  // Declared before the file, so the descriptor is closed before the folder is removed; Windows
  // would otherwise refuse to delete the open file.
  temporary_folder folder;
  const open_file file(folder.write_file("position.txt", "a\0\r\0\n\0b\0"s));
  ASSERT_GE(file.fd(), 0);
  char buffer[64];
  // The letter, CR and LF take two bytes each, 6 in all; the last letter brings the position to 8,
  // where a further call returns 0 and moves nothing.
  EXPECT_EQ(6, read_text_line(file.fd(), buffer, sizeof(buffer), "UTF-16LE"));
  EXPECT_EQ(6, descriptor_position(file.fd()));
  EXPECT_EQ(2, read_text_line(file.fd(), buffer, sizeof(buffer), "UTF-16LE"));
  EXPECT_EQ(8, descriptor_position(file.fd()));
  EXPECT_EQ(0, read_text_line(file.fd(), buffer, sizeof(buffer), "UTF-16LE"));
  EXPECT_EQ(8, descriptor_position(file.fd()));
}

}  // namespace
