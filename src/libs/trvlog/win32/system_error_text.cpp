/*
 * Turns a Windows error code into UTF-8 text that starts with the code in hexadecimal, for a given
 * code or the calling thread's last error.
 */
#include <windows.h>

#include <string>

#include "trv/common.h"
#include "trv/win32/wide_text.h"
#include "trv/error_text.h"

std::string system_error_text(unsigned long code) {
  wchar_t message[1024];
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), message, sizeof(message) / sizeof(message[0]), nullptr);
  if (length == 0) {
    // The second number tells why the lookup itself failed.
    return trv_format("[0x%08lX] unable to find message text [0x%08lX]", code, GetLastError());
  }
  std::string text = wide_to_utf8(message);
  trv_rtrim(text, "\r\n ");
  return trv_format("[0x%08lX] ", code) + text;
}

std::string last_system_error_text() { return system_error_text(GetLastError()); }
