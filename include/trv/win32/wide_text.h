// UTF-8 and the wide text of Windows system calls (Windows code only).
#pragma once

#include <string>

std::string wide_to_utf8(const wchar_t* text);
std::wstring utf8_to_wide(const char* text);
