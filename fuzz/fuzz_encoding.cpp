// Arbitrary bytes through the named-encoding conversion and the line reader.
// Input: first byte picks the encoding, second byte the read buffer size, the rest
// is the text (converted directly, and read line by line from a file).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/encoding.h"

namespace {

const char* const kEncodings[] = {
    "",         "UTF-8",    "65001",        "UTF-16",     "UTF-16LE",   "utf-16be",  "UNICODEFFFE", "UCS-2",
    "UTF-32",   "UTF-32BE", "UTF32LE",      "12001",      "WINDOWS-1251", "cp1251", "KOI8-R",      "CP866",
    "SHIFT_JIS", "GB18030", "BIG5",         "EUC-KR",     "ISO-2022-JP", "UTF-7",    "IBM037",      "ANSI",
    "JOHAB",    "HZ-GB-2312", "X-ISCII-DE", "709",        "NO-SUCH",
};

bool is_unicode_name(const char* encoding) { return line_ending_for_encoding(encoding).width > 1; }

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void check_conversion(const char* bytes, size_t size, const char* encoding) {
  const std::string utf8 = convert_to_utf8(bytes, size, encoding);
  uint32_t code_page = 0;
  const bool converted =
      *encoding != '\0' && (is_unicode_name(encoding) || lookup_code_page(encoding, code_page) == SUCCEED);
  if (converted) {
    check(trv_utf8_valid(utf8.c_str()) == SUCCEED);
  } else {
    check(utf8 == std::string(bytes, size));
  }
  // The measures must stay inside the text whatever it holds.
  const size_t characters = trv_utf8_char_count(utf8.c_str());
  check(trv_utf8_prefix_bytes(utf8.c_str(), characters + 1) <= utf8.size());
}

void check_line_reading(const char* bytes, size_t size, const char* encoding, size_t buffer_size) {
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), &std::fclose);
  if (!file || std::fwrite(bytes, 1, size, file.get()) != size) return;
  std::rewind(file.get());
  const int fd = fileno(file.get());
  const size_t width = line_ending_for_encoding(encoding).width;

  std::vector<char> buffer(buffer_size);  // exactly as large as announced
  size_t total = 0;
  for (size_t calls = 0; calls <= size + 1; ++calls) {
    const int n = read_text_line(fd, buffer.data(), buffer.size(), encoding);
    check(n >= 0);
    if (n == 0) break;
    check(static_cast<size_t>(n) <= buffer_size && n % static_cast<int>(width) == 0);
    check_conversion(buffer.data(), static_cast<size_t>(n), encoding);
    total += static_cast<size_t>(n);
  }
  // Everything is read except a partial last character or a tail the buffer is too small for.
  check(total <= size && (size - total < width || buffer_size < width));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char* encoding = kEncodings[data[0] % (sizeof(kEncodings) / sizeof(kEncodings[0]))];
  const size_t buffer_size = 1 + data[1] % 64;
  const char* text = reinterpret_cast<const char*>(data + 2);
  const size_t text_size = size - 2;

  check_conversion(text, text_size, encoding);
  check_line_reading(text, text_size, encoding, buffer_size);
  return 0;
}
