#include "sender_line.h"

#include <cstdint>

#include "trv/log.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p) {
  while (is_blank(*p)) ++p;
  return p;
}

// Reads one field at p into `out` (cut silently at `max_len`) and returns the
// position after it and its trailing blanks, or nullptr when the field is invalid.
// A quoted field knows the escapes \" \\ and \n; other backslashes stay as written.
const char* read_field(const char* p, std::string& out, size_t max_len) {
  out.clear();
  p = skip_blanks(p);

  auto append = [&out, max_len](char c) {
    if (out.size() < max_len) out += c;
  };

  if (*p != '"') {
    for (; *p != '\0' && !is_blank(*p); ++p) append(*p);
    return skip_blanks(p);
  }

  for (++p;; ++p) {
    if (*p == '\0') return nullptr;  // no closing quote
    if (*p == '"') break;
    if (*p == '\\') {
      if (p[1] == '"' || p[1] == '\\') {
        append(*++p);
        continue;
      }
      if (p[1] == 'n') {
        append('\n');
        ++p;
        continue;
      }
      append(*p);
      if (p[1] != '\0') append(*++p);
      continue;
    }
    append(*p);
  }
  ++p;  // the closing quote
  if (*p != '\0' && !is_blank(*p)) return nullptr;
  return skip_blanks(p);
}

// A decimal number from 0 to 2147483647, digits only.
bool parse_timestamp(const std::string& text, int& clock) {
  if (text.empty()) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return false;
  }
  clock = static_cast<int>(value);
  return true;
}

}  // namespace

line_error parse_input_line(const char* line, bool with_timestamps, const char* default_host, parsed_line& out) {
  const char* p = read_field(line, out.host, SENDER_HOST_KEY_MAX);
  if (p == nullptr || out.host.empty()) return line_error::hostname_required;
  if (out.host == "-") {
    if (default_host == nullptr) return line_error::no_default_host;
    out.host = default_host;
  }

  if (*p == '\0') return line_error::key_required;
  p = read_field(p, out.key, SENDER_HOST_KEY_MAX);
  if (p == nullptr || out.key.empty()) return line_error::key_required;

  if (with_timestamps) {
    if (*p == '\0') return line_error::timestamp_required;
    std::string stamp;
    p = read_field(p, stamp, SENDER_TIMESTAMP_MAX);
    if (p == nullptr || stamp.empty()) return line_error::timestamp_required;
    if (!parse_timestamp(stamp, out.clock)) return line_error::timestamp_invalid;
  }

  if (*p == '\0') return line_error::value_required;
  if (*p != '"') {
    // An unquoted value is the rest of the line as written, inner and trailing blanks included.
    out.value = p;
    return line_error::none;
  }
  p = read_field(p, out.value, SIZE_MAX);
  if (p == nullptr) return line_error::value_required;
  if (*p != '\0') return line_error::too_many_parameters;
  return line_error::none;
}

const char* line_error_format(line_error error) {
  switch (error) {
    case line_error::none: return "";
    case line_error::hostname_required: return "[line %d] 'Hostname' required";
    case line_error::no_default_host:
      return "[line %d] '-' encountered as 'Hostname', but no default hostname was specified";
    case line_error::key_required: return "[line %d] 'Key' required";
    case line_error::timestamp_required: return "[line %d] 'Timestamp' required";
    case line_error::timestamp_invalid: return "[line %d] invalid 'Timestamp' value detected";
    case line_error::value_required: return "[line %d] 'Key value' required";
    case line_error::too_many_parameters: return "[line %d] too many parameters";
  }
  return "";
}

int line_error_level(line_error error) {
  return error == line_error::timestamp_invalid ? LEVEL_WARNING : LEVEL_CRITICAL;
}
