// Sample texts in the encodings under test. The encoders here are written apart
// from the library so that a fault in its decoders cannot hide itself.
#pragma once

#include <string>

// Bytes from a list of byte values, for texts that hold NUL bytes.
std::string bytes_of(std::initializer_list<int> values);

// A UTF-8 text re-encoded; `byte_order_mark` puts U+FEFF in front.
std::string to_utf16le(const std::string& utf8, bool byte_order_mark = false);
std::string to_utf16be(const std::string& utf8, bool byte_order_mark = false);
std::string to_utf32le(const std::string& utf8, bool byte_order_mark = false);
std::string to_utf32be(const std::string& utf8, bool byte_order_mark = false);

// The UTF-8 byte order mark.
inline const std::string kUtf8Bom = "\xEF\xBB\xBF";
