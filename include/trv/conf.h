// The reader of "Name=value" configuration files: typed, ranged parameters from a
// caller's table, comments, and Include of files, directories and name patterns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

// Parameter types.
constexpr int CFG_INT = 0;
constexpr int CFG_STRING = 1;
constexpr int CFG_MULTI_STRING = 2;
constexpr int CFG_UINT64 = 3;
constexpr int CFG_STRING_LIST = 4;
constexpr int CFG_TIME = 5;  // seconds, with the suffixes "m", "h", "d" and "w"

constexpr int CONF_OPTIONAL = 0;
constexpr int CONF_MANDATORY = 1;

// Whether the top file must exist.
constexpr int CONF_FILE_REQUIRED = 0;
constexpr int CONF_FILE_OPTIONAL = 1;

// Whether unknown parameters are errors.
constexpr int CONF_LENIENT = 0;
constexpr int CONF_STRICT = 1;

// Longest line content in bytes, and the deepest nesting of files (the top file counts).
constexpr int CONF_MAX_LINE_LENGTH = 2048;
constexpr int CONF_MAX_INCLUDE_LEVEL = 10;

// Where a parameter's value goes:
//   CFG_INT          int*                          (the number; range checked)
//   CFG_TIME         int*                          (seconds, as CFG_INT with time suffixes)
//   CFG_UINT64       uint64_t*                     (the number; range checked)
//   CFG_STRING       std::optional<std::string>*   (the last line wins; nullopt = absent)
//   CFG_STRING_LIST  std::optional<std::string>*   (as CFG_STRING, blanks around commas removed)
//   CFG_MULTI_STRING std::vector<std::string>*     (every line appended, in file order)
using cfg_variable = std::variant<int*, uint64_t*, std::optional<std::string>*, std::vector<std::string>*>;

// One row of a caller's table. Ranges are inclusive; max 0 means no upper limit.
struct cfg_parameter {
  const char* name;
  cfg_variable variable;
  int type;
  int mandatory;
  uint64_t min;
  uint64_t max;
};

// Reads the file (path may be nullptr: only the mandatory check runs) with the table.
// Every error prints its message and ends the process with status 1; returns SUCCEED.
int read_config_file(const char* path, std::span<const cfg_parameter> table, int requirement, int strictness);

// The same reading, but an error returns FAIL (its message already printed) instead
// of ending the process. Used by the tests and the fuzz target.
int try_read_config_file(const char* path, std::span<const cfg_parameter> table, int requirement,
                         int strictness);

// Decimal digits with an optional last-letter suffix among `suffixes`
// ("K", "M", "G", "T" binary multiples; "m", "h", "d", "w" minutes to weeks).
// SUCCEED or FAIL (empty text, other characters, or a value beyond 64 bits).
int text_to_uint64_suffixed(const char* text, const char* suffixes, uint64_t* value);

// Include helpers, visible for their tests.
// Cuts an Include value into a base path and a name pattern (none when the value
// has no "*"); prints the reason and returns FAIL for a value that cannot be used.
int split_glob(const std::string& value, std::string& base, std::optional<std::string>& pattern);
// "*" matches any run of characters; everything else matches itself ignoring ASCII case.
bool glob_matches(const std::string& name, const std::string& pattern);

