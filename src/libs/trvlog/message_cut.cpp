#include "message_cut.h"

#include <cstring>

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The bytes and UTF-16 units of the character at `at`; a byte that starts no valid
// character is taken alone, as one unit.
void next_character(const std::string& text, size_t at, size_t& bytes, size_t& units) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = 1;
  units = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    units = 2;  // a surrogate pair
  }
  if (length > 1) {
    bool whole = at + length <= text.size();
    for (size_t i = 1; whole && i < length; ++i) whole = is_continuation(static_cast<unsigned char>(text[at + i]));
    if (!whole) {
      length = 1;
      units = 1;
    }
  }
  bytes = length;
}

}  // namespace

size_t utf8_prefix_length(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  size_t length = max_bytes;
  // Back off over the continuation bytes of a character that the cut would split.
  while (length > 0 && is_continuation(static_cast<unsigned char>(text[length]))) --length;
  return length;
}

std::string fit_message_to_utf16_units(const std::string& message, size_t max_units) {
  const size_t mark_units = strlen(LOG_CUT_MARK);
  const size_t keep_units = max_units > mark_units ? max_units - mark_units : 0;
  size_t units = 0;
  size_t keep_bytes = 0;  // the prefix that leaves room for the mark
  for (size_t at = 0; at < message.size();) {
    size_t bytes = 0, character_units = 0;
    next_character(message, at, bytes, character_units);
    if (units + character_units > max_units) {
      return message.substr(0, keep_bytes) + LOG_CUT_MARK;
    }
    units += character_units;
    at += bytes;
    if (units <= keep_units) keep_bytes = at;
  }
  return message;
}
