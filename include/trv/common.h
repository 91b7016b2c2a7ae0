// Shared definitions of all programs: status values, program types, the error
// print to standard error, internal consistency failures and text helpers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

// Status values returned by functions (item handlers return 0 or 1 instead).
constexpr int SUCCEED = 0;
constexpr int FAIL = -1;
constexpr int NOTSUPPORTED = -2;
constexpr int NETWORK_ERROR = -3;
constexpr int TIMEOUT_ERROR = -4;
constexpr int AGENT_ERROR = -5;
constexpr int GATEWAY_ERROR = -6;
constexpr int CONFIG_ERROR = -7;

// The name of a status value for "End of %s():%s" lines; "unknown" for others.
const char* trv_status_name(int status);

// Program types. Each program sets its own at start.
constexpr unsigned PROGRAM_ROLE_SERVER = 1;
constexpr unsigned PROGRAM_ROLE_PROXY_ACTIVE = 2;
constexpr unsigned PROGRAM_ROLE_PROXY_PASSIVE = 4;
constexpr unsigned PROGRAM_ROLE_AGENT = 8;
constexpr unsigned PROGRAM_ROLE_SENDER = 16;
constexpr unsigned PROGRAM_ROLE_GET = 32;

extern unsigned program_role;
const char* trv_program_role_name(unsigned role);

// The program name is the last component of argv[0]; every error print uses it.
void trv_set_program_name(const char* argv0);
const char* trv_program_name();

// "<program> [<thread id>]: <message>\n" to standard error, flushed.
void trv_print_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints "ERROR [file:%s,line:%d] Something impossible has just happened.".
void trv_this_should_never_happen(const char* file, int line);
#define TRV_THIS_SHOULD_NEVER_HAPPEN trv_this_should_never_happen(__FILE__, __LINE__)

// Prints the impossible-failure line and ends the process with status 1.
[[noreturn]] void trv_impossible_exit(const char* file, int line);
#define TRV_IMPOSSIBLE_EXIT() trv_impossible_exit(__FILE__, __LINE__)

// printf-style formatting into a std::string.
std::string trv_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string trv_vformat(const char* format, va_list args);

// Copies at most size - 1 bytes and always terminates (when size > 0).
size_t trv_strlcpy(char* dst, const char* src, size_t size);

// Removes every trailing character that appears in `chars`.
void trv_rtrim(std::string& text, const char* chars);
