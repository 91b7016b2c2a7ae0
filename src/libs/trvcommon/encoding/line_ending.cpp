// The byte patterns of carriage return and line feed in each Unicode encoding.
#include <string_view>

#include "encoding/unicode_text.h"
#include "trv/encoding.h"

using namespace std::string_view_literals;

// The sv literals keep their zero bytes; a plain C string would end at the first one, making
// "\x00\x0d" empty. In each result both patterns are exactly width bytes long.
line_ending_pattern line_ending_for_encoding(const char* encoding) {
  switch (unicode_form_for_name(encoding)) {
    case unicode_form::utf16le: return {"\x0d\x00"sv, "\x0a\x00"sv, 2};
    case unicode_form::utf16be: return {"\x00\x0d"sv, "\x00\x0a"sv, 2};
    case unicode_form::utf32le: return {"\x0d\x00\x00\x00"sv, "\x0a\x00\x00\x00"sv, 4};
    case unicode_form::utf32be: return {"\x00\x00\x00\x0d"sv, "\x00\x00\x00\x0a"sv, 4};
    case unicode_form::utf8:
    case unicode_form::none: break;
  }
  // Code pages and a null encoding end up here, with single-byte line endings.
  return {"\x0d"sv, "\x0a"sv, 1};
}
