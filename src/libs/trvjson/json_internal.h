// Helpers shared by the builder, the validator and the locator.
#pragma once

#include <cstddef>

// Replaces the calling thread's JSON error text (cut to 254 characters).
void set_json_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Blanks between JSON tokens: space, tab, carriage return and newline.
inline bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline const char* skip_json_blanks(const char* p) {
  while (is_json_blank(*p)) ++p;
  return p;
}

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
