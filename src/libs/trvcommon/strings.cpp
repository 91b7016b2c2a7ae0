/*
 * Formats text into strings of whatever length it needs, and copies or trims text within given
 * bounds.
 */
#include <cstdio>
#include <cstring>

#include "trv/common.h"

std::string trv_vformat(const char* format, va_list args) {
  char small[1024];
  va_list copy;
  // A formatting pass uses up its argument list, so the first one works on a copy and leaves
  // `args` for the second.
  va_copy(copy, args);
  int needed = vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (needed < 0) return std::string();
  // 1023 characters still fit beside the terminator; 1024 need the second pass.
  if (static_cast<size_t>(needed) < sizeof(small)) return std::string(small, static_cast<size_t>(needed));

  std::string text(static_cast<size_t>(needed), '\0');
  vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::string trv_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = trv_vformat(format, args);
  va_end(args);
  return text;
}

size_t trv_strlcpy(char* dst, const char* src, size_t size) {
  if (size == 0) return 0;
  size_t n = 0;
  // Keeps one byte for the terminator: with size 4, "abcdef" gives "abc" and returns 3, the copied
  // length rather than the source's.
  while (n + 1 < size && src[n] != '\0') {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = '\0';
  return n;
}

void trv_rtrim(std::string& text, const char* chars) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] != '\0' && strchr(chars, text[end - 1]) != nullptr) --end;
  text.resize(end);
}
