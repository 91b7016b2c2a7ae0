// Test parameters as plain printable text for test names and messages.
#pragma once

#include <string>

// A parameter as plain printable text: the test lists that CTest reads cannot
// carry backslashes or control characters.
inline std::string printable(const char* text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (*p == '\\') {
      out += "<bs>";
    } else if (*p < 0x20 || *p >= 0x7f) {
      out += '<';
      out += kHex[*p >> 4];
      out += kHex[*p & 0x0f];
      out += '>';
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}
