// Texts for error codes, for use in messages.
#pragma once

#include <string>

// "[%d] %s": a C library error number and its text.
std::string c_error_text(int error_number);

// The operating system's text for one of its error codes: on Windows
// "[0x%08lX] " and the system message; elsewhere the same as c_error_text.
std::string system_error_text(unsigned long code);

// The text of the calling thread's last system error (GetLastError or errno).
std::string last_system_error_text();
