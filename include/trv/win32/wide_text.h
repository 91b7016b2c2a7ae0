// UTF-8, the ANSI and OEM code pages and the wide text of Windows system calls
// (Windows code only). Every function returns a new text; a text that cannot be
// converted gives the empty text.
#pragma once

#include <cstddef>
#include <string>

// A NUL-terminated text in a code page as wide text.
std::wstring trv_to_wide(unsigned code_page, const char* text);
std::wstring trv_acp_to_wide(const char* text);    // the ANSI code page
std::wstring trv_oemcp_to_wide(const char* text);  // the OEM code page
std::wstring trv_utf8_to_wide(const char* text);

std::string trv_wide_to_utf8(const wchar_t* wide);

// Writes the UTF-8 form into the caller's buffer and returns it; when the text does
// not fit or cannot be converted the buffer holds the empty text.
char* trv_wide_to_utf8_buf(const wchar_t* wide, char* buffer, size_t size);

// The short names used throughout the Windows code.
std::string wide_to_utf8(const wchar_t* text);
std::wstring utf8_to_wide(const char* text);
