// Text in named encodings: the encoding name table and its code pages, conversion
// of any named encoding to UTF-8, the line endings of the Unicode encodings, the
// reader of one line of a file, and the UTF-8 checks. All text inside the programs
// is UTF-8; the wide text of Windows system calls lives in trv/win32/wide_text.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// One row of the encoding name table: a Windows code page and its upper-case name
// (nullptr for the code pages reachable by number only).
struct code_page_name {
  uint32_t code_page;
  const char* name;
};

// The rows of the encoding name table in lookup order.
std::span<const code_page_name> code_page_names();

// The code page of an encoding: by exact name (case matters), by its decimal number
// ("1251") or by "cp" and the number ("cp1251"). An empty or missing name gives code
// page 0. SUCCEED, or FAIL when nothing in the table matches.
int lookup_code_page(const char* encoding, uint32_t& code_page);

// The bytes as UTF-8 text. An empty encoding, or one that is neither in the table
// nor one of the Unicode names of the line-ending table, copies the bytes unchanged;
// a code page that cannot be converted here gives an empty text. Never fails.
std::string convert_to_utf8(const char* bytes, size_t size, const char* encoding);

// The byte patterns of carriage return and line feed in an encoding, and the width
// of one character in bytes (1, 2 or 4). Names are compared regardless of case.
struct line_ending_pattern {
  std::string_view cr;
  std::string_view lf;
  size_t width;
};
line_ending_pattern line_ending_for_encoding(const char* encoding);

// Reads the next line of an open file (a C runtime file descriptor) in an encoding:
// up to `size` bytes land in `buffer`, and the returned count, the line with its
// line ending, is what belongs to the line; the file position is left just after it.
// Returns 0 at the end of the file (or when less than one character remains) and -1
// when the position cannot be read or set; a failed read returns its own result.
int read_text_line(int fd, char* buffer, size_t size, const char* encoding);

// SUCCEED when the whole NUL-terminated text is valid UTF-8, else FAIL.
int trv_utf8_valid(const char* text);

// Number of characters: every byte that is not a continuation byte counts.
size_t trv_utf8_char_count(const char* text);

// Number of bytes taken by the first n characters; stops early at the end of the
// text, at a byte that cannot start a character, or at a character cut by a NUL.
size_t trv_utf8_prefix_bytes(const char* text, size_t n);

// Length of the character announced by a first byte: 1 to 4, or 0 when the byte
// cannot start a character.
size_t trv_utf8_lead_len(unsigned char byte);
