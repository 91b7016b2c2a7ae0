// Code pages through the Windows code page functions.
#include <windows.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "encoding/platform_text.h"
#include "encoding/unicode_text.h"

namespace {

// Wide text of up to this many characters needs no heap allocation.
constexpr int kStackWideChars = 1024;

void append_wide(const wchar_t* wide, int count, std::string& utf8) {
  append_utf16_as_utf8(static_cast<size_t>(count), [wide](size_t i) { return static_cast<char16_t>(wide[i]); },
                       utf8);
}

}  // namespace

bool append_code_page_as_utf8(uint32_t code_page, const char* bytes, size_t size, std::string& utf8) {
  if (size == 0) return true;
  if (size > INT_MAX) return false;
  const int length = static_cast<int>(size);

  wchar_t stack_wide[kStackWideChars];
  int count = MultiByteToWideChar(code_page, 0, bytes, length, stack_wide, kStackWideChars);
  if (count > 0) {
    append_wide(stack_wide, count, utf8);
    return true;
  }
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;  // includes code pages Windows lacks

  count = MultiByteToWideChar(code_page, 0, bytes, length, nullptr, 0);
  if (count <= 0) return false;
  std::vector<wchar_t> heap_wide(static_cast<size_t>(count));
  count = MultiByteToWideChar(code_page, 0, bytes, length, heap_wide.data(), count);
  if (count <= 0) return false;
  append_wide(heap_wide.data(), count, utf8);
  return true;
}
