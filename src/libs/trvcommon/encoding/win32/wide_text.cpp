// Conversions between UTF-8, the ANSI and OEM code pages and the wide text of
// Windows system calls.
#include "trv/win32/wide_text.h"

#include <windows.h>

#include <climits>
#include <string>

// Passing -1 makes the API count the terminating NUL, so a size of 1 is an empty text and 0 a
// failure; both return the empty string and a caller cannot tell them apart.
std::wstring trv_to_wide(unsigned code_page, const char* text) {
  if (text == nullptr) return std::wstring();
  const int size = MultiByteToWideChar(code_page, 0, text, -1, nullptr, 0);
  if (size <= 1) return std::wstring();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  if (MultiByteToWideChar(code_page, 0, text, -1, wide.data(), size) <= 0) return std::wstring();
  // The second call also wrote the terminator into the string. "abc" measures 4 and is cut to 3,
  // so that size() counts text only.
  wide.resize(static_cast<size_t>(size - 1));
  return wide;
}

std::wstring trv_acp_to_wide(const char* text) { return trv_to_wide(CP_ACP, text); }

std::wstring trv_oemcp_to_wide(const char* text) { return trv_to_wide(CP_OEMCP, text); }

std::wstring trv_utf8_to_wide(const char* text) { return trv_to_wide(CP_UTF8, text); }

std::string trv_wide_to_utf8(const wchar_t* wide) {
  if (wide == nullptr) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string utf8(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), size, nullptr, nullptr) <= 0) return std::string();
  utf8.resize(static_cast<size_t>(size - 1));
  return utf8;
}

char* trv_wide_to_utf8_buf(const wchar_t* wide, char* buffer, size_t size) {
  // A capacity of 0 would make the API only measure and report success, leaving the buffer without
  // a terminator.
  if (size == 0) return buffer;
  const int capacity = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  // Text is never cut to fit: "hello" needs 6 bytes, so a buffer of 5 ends up empty.
  if (wide == nullptr || WideCharToMultiByte(CP_UTF8, 0, wide, -1, buffer, capacity, nullptr, nullptr) <= 0) {
    buffer[0] = '\0';  // too long or not convertible: the empty text
  }
  return buffer;
}

std::string wide_to_utf8(const wchar_t* text) { return trv_wide_to_utf8(text); }

std::wstring utf8_to_wide(const char* text) { return trv_utf8_to_wide(text); }
