/*
 * Splits each configured line at its first separator and registers the two halves, an alias
 * through define_alias and a user parameter through register_user_parameter. Lines are taken in
 * order and a malformed one exits at once, so the lines before it have already been registered.
 */
#include "config_lines.h"

#include <cstdlib>

#include "trv/common.h"
#include "trv/item_key.h"
#include "trv/log.h"
#include "trv/sysinfo.h"

namespace {

[[noreturn]] void refuse_alias(const std::string& line, const char* stop) {
  // The position is a byte count starting at 1: a scan that stops 3 bytes into the line is
  // reported as position 4.
  write_log(LEVEL_CRITICAL, "cannot add alias \"%s\": invalid character at position %ld", line.c_str(),
            static_cast<long>(stop - line.c_str()) + 1);
  exit(EXIT_FAILURE);
}

}  // namespace

void apply_alias_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // name ":" value, both whole item keys.
    const char* cursor = line.c_str();
    if (scan_item_key(&cursor) != SUCCEED || *cursor != ':') refuse_alias(line, cursor);
    const std::string name(line.c_str(), cursor);

    const char* value_start = cursor + 1;
    cursor = value_start;
    // The second key must reach the terminating zero, so text left after it refuses the whole
    // line.
    if (scan_item_key(&cursor) != SUCCEED || *cursor != '\0') refuse_alias(line, cursor);

    define_alias(name.c_str(), value_start);
  }
}

void apply_user_parameter_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // Only the first comma separates, so the command may hold more: "k,echo a,b" gives key "k" and
    // command "echo a,b".
    const size_t comma = line.find(',');
    if (comma == std::string::npos) {
      write_log(LEVEL_CRITICAL, "cannot add user parameter \"%s\": not comma-separated", line.c_str());
      exit(EXIT_FAILURE);
    }
    const std::string key = line.substr(0, comma);
    const std::string command = line.substr(comma + 1);
    std::string error;
    if (register_user_parameter(key.c_str(), command.c_str(), error) != SUCCEED) {
      write_log(LEVEL_CRITICAL, "cannot add user parameter \"%s\": %s", line.c_str(), error.c_str());
      exit(EXIT_FAILURE);
    }
  }
}
