/*
 * Decodes UTF-8, UTF-16 and UTF-32 bytes into UTF-8, and translates between encoding names, code
 * page numbers and Unicode forms. A form is first found from a name or a code page;
 * append_unicode_as_utf8 then picks the decoder and byte order for it. UTF-32 values are encoded
 * by append_code_point_as_utf8, while UTF-8 input is checked byte by byte and its good sequences
 * are copied. Output is added to the end of the caller's string, and no state is kept between
 * calls.
 */
#include "encoding/unicode_text.h"

#include <array>
#include <cstring>
#include <string_view>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

void append_code_point_as_utf8(char32_t c, std::string& out) {
  // Replaced before the length is chosen, so a bad value comes out as the three bytes of U+FFFD.
  if (c > 0x10FFFF || is_surrogate(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Example: U+20AC is split into 2, 0x02 and 0x2C, which gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Reads 16-bit units from bytes in either byte order.
template <bool kBigEndian>
char16_t unit16_at(const unsigned char* p) {
  // Built from single bytes, so the input needs no alignment and the byte order of the machine
  // does not matter.
  return kBigEndian ? static_cast<char16_t>(p[0] << 8 | p[1]) : static_cast<char16_t>(p[1] << 8 | p[0]);
}

template <bool kBigEndian>
char32_t unit32_at(const unsigned char* p) {
  if (kBigEndian) {
    // The casts come before the shifts: a byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    return static_cast<char32_t>(p[0]) << 24 | static_cast<char32_t>(p[1]) << 16 |
           static_cast<char32_t>(p[2]) << 8 | p[3];
  }
  return static_cast<char32_t>(p[3]) << 24 | static_cast<char32_t>(p[2]) << 16 |
         static_cast<char32_t>(p[1]) << 8 | p[0];
}

template <bool kBigEndian>
void append_utf16_bytes(const unsigned char* bytes, size_t size, std::string& out) {
  // An odd last byte is dropped: 5 bytes give 2 units.
  append_utf16_as_utf8(size / 2, [bytes](size_t i) { return unit16_at<kBigEndian>(bytes + 2 * i); }, out);
}

template <bool kBigEndian>
void append_utf32_bytes(const unsigned char* bytes, size_t size, std::string& out) {
  // One to three bytes left at the end are ignored: 10 bytes give 2 characters.
  for (size_t i = 0; i + 4 <= size; i += 4) append_code_point_as_utf8(unit32_at<kBigEndian>(bytes + i), out);
}

// Copies well-formed UTF-8 and replaces each maximal ill-formed part by U+FFFD, so
// that over-long forms, surrogates and values above U+10FFFF never pass through.
void append_utf8_bytes(const unsigned char* bytes, size_t size, std::string& out) {
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Stays 0 for bytes that cannot begin a sequence, 0x80 to 0xC1 and 0xF5 to 0xFF; each of these
    // becomes one U+FFFD.
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // After E0 a second byte below A0 would be an over-long form, and after ED one above 9F
      // would be a surrogate.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // After F0 a second byte below 90 would be over-long, and after F4 one above 8F would exceed
      // U+10FFFF.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      append_code_point_as_utf8(kReplacement, out);
      ++i;
      continue;
    }
    size_t taken = 1;
    while (taken < length && i + taken < size) {
      const unsigned char b = bytes[i + taken];
      const unsigned char lo = taken == 1 ? low : 0x80, hi = taken == 1 ? high : 0xBF;
      // The byte that does not fit is not consumed, as it may start the next character: E2 82 41
      // gives one U+FFFD for the first two bytes and then 'A'. A sequence cut off by the end of
      // the text is also replaced once.
      if (b < lo || b > hi) break;
      ++taken;
    }
    if (taken == length) {
      out.append(reinterpret_cast<const char*>(bytes + i), length);
    } else {
      append_code_point_as_utf8(kReplacement, out);
    }
    i += taken;
  }
}

struct named_form {
  std::string_view name;
  unicode_form form;
};

// The names must be in upper case, because equal_ignoring_case folds only the other text. UTF-8
// has no row, so its name yields none here.
constexpr std::array<named_form, 19> kUnicodeNames{{
    {"UNICODE", unicode_form::utf16le},     {"UNICODELITTLE", unicode_form::utf16le},
    {"UTF-16", unicode_form::utf16le},      {"UTF-16LE", unicode_form::utf16le},
    {"UTF16", unicode_form::utf16le},       {"UTF16LE", unicode_form::utf16le},
    {"UCS-2", unicode_form::utf16le},       {"UCS-2LE", unicode_form::utf16le},
    {"UNICODEBIG", unicode_form::utf16be},  {"UNICODEFFFE", unicode_form::utf16be},
    {"UTF-16BE", unicode_form::utf16be},    {"UTF16BE", unicode_form::utf16be},
    {"UCS-2BE", unicode_form::utf16be},     {"UTF-32", unicode_form::utf32le},
    {"UTF-32LE", unicode_form::utf32le},    {"UTF32", unicode_form::utf32le},
    {"UTF32LE", unicode_form::utf32le},     {"UTF-32BE", unicode_form::utf32be},
    {"UTF32BE", unicode_form::utf32be},
}};

// ASCII-only case folding: encoding names are ASCII and the locale must not matter.
bool equal_ignoring_case(std::string_view a, const char* b) {
  size_t i = 0;
  for (; i < a.size(); ++i) {
    char c = b[i];
    // Stops at the end of the shorter text before anything beyond its terminator is read.
    if (c == '\0') return false;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != a[i]) return false;
  }
  // Both texts must end together, so "utf-16le" does not match the row "UTF-16".
  return b[i] == '\0';
}

}  // namespace

unicode_form unicode_form_for_name(const char* encoding) {
  if (encoding == nullptr) return unicode_form::none;
  for (const named_form& row : kUnicodeNames) {
    if (equal_ignoring_case(row.name, encoding)) return row.form;
  }
  return unicode_form::none;
}

unicode_form unicode_form_for_code_page(uint32_t code_page) {
  switch (code_page) {
    case 1200: return unicode_form::utf16le;
    case 1201: return unicode_form::utf16be;
    case 12000: return unicode_form::utf32le;
    case 12001: return unicode_form::utf32be;
    case 65001: return unicode_form::utf8;
    default: return unicode_form::none;
  }
}

// The inverse of unicode_form_for_code_page for the five real forms. The 0 for none is also the
// number of the ANSI code page, so a caller has to test for none itself.
uint32_t code_page_of_unicode_form(unicode_form form) {
  switch (form) {
    case unicode_form::utf16le: return 1200;
    case unicode_form::utf16be: return 1201;
    case unicode_form::utf32le: return 12000;
    case unicode_form::utf32be: return 12001;
    case unicode_form::utf8: return 65001;
    case unicode_form::none: break;
  }
  return 0;
}

void append_unicode_as_utf8(unicode_form form, const char* bytes, size_t size, std::string& utf8) {
  // Unsigned bytes are needed, since with a signed char values from 0x80 up would be negative in
  // the range checks and shifts.
  const auto* data = reinterpret_cast<const unsigned char*>(bytes);
  switch (form) {
    case unicode_form::utf8: append_utf8_bytes(data, size, utf8); break;
    case unicode_form::utf16le: append_utf16_bytes<false>(data, size, utf8); break;
    case unicode_form::utf16be: append_utf16_bytes<true>(data, size, utf8); break;
    case unicode_form::utf32le: append_utf32_bytes<false>(data, size, utf8); break;
    case unicode_form::utf32be: append_utf32_bytes<true>(data, size, utf8); break;
    // Without a Unicode form the bytes are added unchanged and unchecked.
    case unicode_form::none: utf8.append(bytes, size); break;
  }
}
