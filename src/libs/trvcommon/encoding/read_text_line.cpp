// Reading one line of a file in a named encoding.
#include <climits>
#include <cstring>
#include <string_view>

#include "encoding/platform_text.h"
#include "trv/encoding.h"

namespace {

bool pattern_at(const char* data, size_t at, std::string_view pattern) {
  return std::memcmp(data + at, pattern.data(), pattern.size()) == 0;
}

// Length of the first line in n bytes: up to and including its line ending, or all
// whole characters when no line ending is there.
size_t first_line_length(const char* data, size_t n, const line_ending_pattern& ending) {
  const size_t w = ending.width;
  for (size_t i = 0; i + w <= n; i += w) {
    if (pattern_at(data, i, ending.lf)) return i + w;
    if (pattern_at(data, i, ending.cr)) {
      // The LF after a CR counts only when all of it was read.
      if (i + 2 * w <= n && pattern_at(data, i + w, ending.lf)) return i + 2 * w;
      return i + w;
    }
  }
  return n - n % w;
}

}  // namespace

int read_text_line(int fd, char* buffer, size_t size, const char* encoding) {
  const int64_t start = text_file_position(fd);
  if (start < 0) return -1;

  if (size > INT_MAX) size = INT_MAX;
  const int n = text_file_read(fd, buffer, size);
  if (n <= 0) return n;

  const size_t length = first_line_length(buffer, static_cast<size_t>(n), line_ending_for_encoding(encoding));
  if (!text_file_set_position(fd, start + static_cast<int64_t>(length))) return -1;
  return static_cast<int>(length);
}
