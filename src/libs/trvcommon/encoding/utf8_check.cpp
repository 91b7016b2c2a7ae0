// Checks and measures of UTF-8 text.
#include <cstdint>

#include "trv/common.h"
#include "trv/encoding.h"

namespace {

struct lead_byte_rule {
  size_t continuation_bytes;
  uint32_t value_bits;
  unsigned char overlong_mask;  // bits of the second byte that an over-long form leaves clear
};

// The rule for a lead byte from 0xC2 to 0xFD (0xC0 and 0xC1 only start over-long forms).
lead_byte_rule rule_for_lead(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return {1, lead & 0x1Fu, 0};
  if ((lead & 0xF0) == 0xE0) return {2, lead & 0x0Fu, static_cast<unsigned char>(lead == 0xE0 ? 0x20 : 0)};
  if ((lead & 0xF8) == 0xF0) return {3, lead & 0x07u, static_cast<unsigned char>(lead == 0xF0 ? 0x30 : 0)};
  if ((lead & 0xFC) == 0xF8) return {4, lead & 0x03u, static_cast<unsigned char>(lead == 0xF8 ? 0x38 : 0)};
  return {5, lead & 0x01u, static_cast<unsigned char>(lead == 0xFC ? 0x3C : 0)};
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

int trv_utf8_valid(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != '\0') {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    if (lead < 0xC2 || lead > 0xFD) return FAIL;
    const lead_byte_rule rule = rule_for_lead(lead);
    uint32_t value = rule.value_bits;
    // A NUL is not a continuation byte, so nothing is read past the terminator.
    for (size_t k = 1; k <= rule.continuation_bytes; ++k) {
      if (!is_continuation(p[k])) return FAIL;
      value = value << 6 | (p[k] & 0x3Fu);
    }
    if (rule.overlong_mask != 0 && (p[1] & rule.overlong_mask) == 0) return FAIL;
    if (value > 0x10FFFF) return FAIL;
    // Surrogates are the three-byte values D800 to DFFF only; a mask over a wider
    // value would also refuse valid characters such as U+1D800.
    if (value >= 0xD800 && value <= 0xDFFF) return FAIL;
    p += rule.continuation_bytes + 1;
  }
  return SUCCEED;
}

size_t trv_utf8_char_count(const char* text) {
  size_t count = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (!is_continuation(*p)) ++count;
  }
  return count;
}

size_t trv_utf8_prefix_bytes(const char* text, size_t n) {
  size_t bytes = 0;
  for (; n > 0 && text[bytes] != '\0'; --n) {
    const size_t length = trv_utf8_lead_len(static_cast<unsigned char>(text[bytes]));
    if (length == 0) break;
    for (size_t k = 1; k < length; ++k) {
      if (text[bytes + k] == '\0') return bytes;
    }
    bytes += length;
  }
  return bytes;
}

size_t trv_utf8_lead_len(unsigned char byte) {
  if (byte < 0x80) return 1;
  if ((byte & 0xE0) == 0xC0) return 2;
  if ((byte & 0xF0) == 0xE0) return 3;
  if ((byte & 0xF8) == 0xF0) return 4;
  return 0;
}
