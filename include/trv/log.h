// The log written by every program: to a file (rotated by size), the console or
// the system log; before it is opened, messages go to standard error.
#pragma once

#include <cstdarg>
#include <string>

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

// Longest log file name kept, in bytes.
constexpr size_t MAX_LOG_FILE_NAME = 2047;

// Opens the log. `file_size_mb` is LogFileSize (0: never rotate). Ends the
// process with status 1 when the log cannot be opened.
void open_log(int type, int level, const char* file_name, int file_size_mb);
void close_log();

// Writes one message when its level passes the filter; never fails visibly.
void write_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void write_log_v(int level, const char* format, va_list args);

// True when a message of this level would be written (saves formatting work).
bool log_level_enabled(int level);

// For file logs: rotates the file when it outgrew its limit. Worker loops call it
// once per round so that rotation happens even when nothing is written.
void check_log_rotation();

// "system" 1, "file" 2, "console" 3, anything else 0 (exact, case-sensitive).
int log_type_from_text(const char* text);

// Checks LogType against LogFile and the command line: console logging needs the
// foreground option in run mode. SUCCEED or FAIL with the reason written.
int check_log_type(const char* log_type_text, const char* log_file, bool console_allowed);

// The event source the system log reports under ("Tarvos Agent" by default).
void set_log_event_source(const char* name);
