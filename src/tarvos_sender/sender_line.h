// One line of the sender's input: host, key, optional time stamp and value.
#pragma once

#include <cstddef>
#include <string>

// Longest host and key kept (longer fields are cut), and the longest time stamp text.
constexpr size_t SENDER_HOST_KEY_MAX = 2047;
constexpr size_t SENDER_TIMESTAMP_MAX = 31;

enum class line_error {
  none,
  hostname_required,      // empty or invalid host
  no_default_host,        // "-" without a default host
  key_required,           // nothing after the host, or empty or invalid key
  timestamp_required,     // nothing after the key, or empty or invalid time stamp
  timestamp_invalid,      // not a decimal number from 0 to 2147483647
  value_required,         // nothing left, or an invalid quoted value
  too_many_parameters,    // text after a quoted value
};

struct parsed_line {
  std::string host;
  std::string key;
  int clock = 0;  // with time stamps only
  std::string value;
};

// Parses a line without its line end. `default_host` (may be nullptr) replaces a
// host of "-". On an error the contents of `out` are unspecified.
line_error parse_input_line(const char* line, bool with_timestamps, const char* default_host, parsed_line& out);

// The message of an error (with "%d" for the line number) and its log level.
const char* line_error_format(line_error error);
int line_error_level(line_error error);
