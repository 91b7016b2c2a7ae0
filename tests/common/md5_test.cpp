/*
 * Compares the one-call MD5 function with fixed digests, then uses it as the reference for a
 * digest built up by several appends.
 */
#include <gtest/gtest.h>

#include <string>

#include "trv/md5.h"

namespace {

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.digest, md5_hex(c.input, std::string(c.input).size())) << c.input;
}

TEST(Md5, PiecewiseAppendEqualsOneShot) {
  // Lengths around the 56- and 64-byte boundaries, fed in uneven pieces.
  for (size_t total : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    // Padding needs at least 9 bytes, so 55 bytes still fit one 64-byte block while 56 need a
    // second.
    std::string data(total, '\0');
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<char>(i * 31 + 7);
    md5_state md5;
    // Pieces grow as 1, 3, 7, 15, 31 and so on, and the last is clipped to what is left: 55 bytes
    // go in as 1, 3, 7, 15 and 29.
    for (size_t offset = 0, piece = 1; offset < total; offset += piece, piece = piece * 2 + 1) {
      md5.append(data.data() + offset, std::min(piece, total - offset));
    }
    uint8_t digest[16];
    md5.finish(digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) hex += std::string{kHex[b >> 4], kHex[b & 15]};
    EXPECT_EQ(md5_hex(data.data(), data.size()), hex) << total;
  }
}

}  // namespace
