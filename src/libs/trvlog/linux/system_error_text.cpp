/*
 * System error codes are errno values here, so c_error_text serves both functions.
 */
#include <cerrno>

#include "trv/error_text.h"

std::string system_error_text(unsigned long code) { return c_error_text(static_cast<int>(code)); }

std::string last_system_error_text() { return c_error_text(errno); }
