#include "trv/port_text.h"

bool trv_parse_port(std::string_view text, uint16_t& port) {
  if (text.empty()) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

uint16_t trv_port_low_bits(const char* text) {
  // Keeping 16 bits while reading gives the low 16 bits of the whole number
  // without overflowing on long digit strings.
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t low_bits = 0;
  for (; *p >= '0' && *p <= '9'; ++p) low_bits = (low_bits * 10 + static_cast<uint32_t>(*p - '0')) & 0xFFFFu;
  if (negative) low_bits = (0x10000u - low_bits) & 0xFFFFu;
  return static_cast<uint16_t>(low_bits);
}
