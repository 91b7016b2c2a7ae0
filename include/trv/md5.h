// MD5 message digest (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class md5_state {
 public:
  md5_state();
  void append(const void* data, size_t size);
  // Finishes the digest; the state must not be appended to afterwards.
  void finish(uint8_t digest[16]);

 private:
  void process_block(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t length_bytes_ = 0;
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

// The digest of a whole buffer as 32 lower-case hexadecimal digits.
std::string md5_hex(const void* data, size_t size);
