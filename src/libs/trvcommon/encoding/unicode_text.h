// Decoding of the Unicode encodings into UTF-8, shared by both targets so that a
// UTF-16, UTF-32 or UTF-8 text gives the same bytes everywhere. Malformed input
// never stops a conversion: each bad unit becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class unicode_form { none, utf8, utf16le, utf16be, utf32le, utf32be };

// The Unicode form named by an encoding of the line-ending table ("UTF-16LE",
// "UCS-2", "UTF32BE", ...), compared regardless of case; none for other names.
unicode_form unicode_form_for_name(const char* encoding);

// The Unicode form of code pages 1200, 1201, 12000, 12001 and 65001; none otherwise.
unicode_form unicode_form_for_code_page(uint32_t code_page);

// The code page that stands for a Unicode form in log lines.
uint32_t code_page_of_unicode_form(unicode_form form);

// Appends the UTF-8 form of the bytes. UTF-16 reads size / 2 units and UTF-32
// size / 4 units; a partial last unit is ignored.
void append_unicode_as_utf8(unicode_form form, const char* bytes, size_t size, std::string& utf8);

// Appends one character as UTF-8; a surrogate or a value above U+10FFFF becomes U+FFFD.
void append_code_point_as_utf8(char32_t c, std::string& utf8);

// Appends `count` UTF-16 code units, unit i being unit_at(i), as UTF-8 (used for the
// wide text of Windows too). A surrogate without its partner becomes U+FFFD.
template <typename UnitAt>
void append_utf16_as_utf8(size_t count, UnitAt unit_at, std::string& utf8) {
  for (size_t i = 0; i < count; ++i) {
    const char32_t unit = static_cast<char16_t>(unit_at(i));
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
      const char32_t next = static_cast<char16_t>(unit_at(i + 1));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append_code_point_as_utf8(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00), utf8);
        ++i;
        continue;
      }
    }
    append_code_point_as_utf8(unit, utf8);
  }
}
