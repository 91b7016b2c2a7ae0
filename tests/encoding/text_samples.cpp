/*
 * Turns UTF-8 sample texts into UTF-16 or UTF-32 bytes in either byte order. code_points first
 * decodes the text, then one encoder for each width writes the code points out; the public
 * functions only choose width and order.
 */
#include "text_samples.h"

#include <vector>

namespace {

// Expects well-formed UTF-8. The lead byte gives the length and the top bits, and each following
// byte adds six more: D0 96 gives 0x10, then 0x10 << 6 | 0x16 = 0x416.
std::vector<char32_t> code_points(const std::string& utf8) {
  std::vector<char32_t> points;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (size_t k = 1; k < length; ++k) c = c << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    points.push_back(c);
    i += length;
  }
  return points;
}

void put16(std::string& out, char32_t unit, bool big_endian) {
  const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
  out += big_endian ? std::string{high, low} : std::string{low, high};
}

std::string to_utf16(const std::string& utf8, bool big_endian, bool byte_order_mark) {
  std::string out;
  if (byte_order_mark) put16(out, 0xFEFF, big_endian);
  for (char32_t c : code_points(utf8)) {
    // Characters above U+FFFF take a surrogate pair. U+1F600 leaves 0xF600 after the subtraction:
    // the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give DE00.
    if (c >= 0x10000) {
      put16(out, 0xD800 + ((c - 0x10000) >> 10), big_endian);
      put16(out, 0xDC00 + ((c - 0x10000) & 0x3FF), big_endian);
    } else {
      put16(out, c, big_endian);
    }
  }
  return out;
}

std::string to_utf32(const std::string& utf8, bool big_endian, bool byte_order_mark) {
  std::string out;
  std::vector<char32_t> points = code_points(utf8);
  if (byte_order_mark) points.insert(points.begin(), 0xFEFF);
  for (char32_t c : points) {
    for (int k = 0; k < 4; ++k) {
      // Big-endian shifts run 24, 16, 8, 0 and little-endian the other way, so U+0416 becomes 00
      // 00 04 16 or 16 04 00 00.
      const int shift = big_endian ? 24 - 8 * k : 8 * k;
      out.push_back(static_cast<char>((c >> shift) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string to_utf16le(const std::string& utf8, bool bom) { return to_utf16(utf8, false, bom); }
std::string to_utf16be(const std::string& utf8, bool bom) { return to_utf16(utf8, true, bom); }
std::string to_utf32le(const std::string& utf8, bool bom) { return to_utf32(utf8, false, bom); }
std::string to_utf32be(const std::string& utf8, bool bom) { return to_utf32(utf8, true, bom); }
