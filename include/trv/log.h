// The log written by every program: levels and the writing function.
#pragma once

#include <cstdarg>

constexpr int LEVEL_NONE = 0;
constexpr int LEVEL_CRITICAL = 1;
constexpr int LEVEL_ERROR = 2;
constexpr int LEVEL_WARNING = 3;
constexpr int LEVEL_DEBUG = 4;
constexpr int LEVEL_TRACE = 5;
constexpr int LEVEL_INFORMATION = 127;

constexpr int LOGTO_UNDEFINED = 0;
constexpr int LOGTO_SYSTEM = 1;
constexpr int LOGTO_FILE = 2;
constexpr int LOGTO_CONSOLE = 3;

// Writes one message when its level passes the filter. Until a log is opened,
// messages go to standard error with their level prefix and the level is 3.
void write_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void write_log_v(int level, const char* format, va_list args);

// True when a message of this level would be written (saves formatting work).
bool log_level_enabled(int level);

// Sets the configured level of the unopened log (tests use it to see debug lines).
void set_log_level(int level);
