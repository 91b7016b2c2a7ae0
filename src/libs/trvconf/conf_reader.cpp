// Reading "Name=value" files with the caller's table of parameters.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "conf_platform.h"
#include "trv/common.h"
#include "trv/conf.h"
#include "trv/encoding.h"
#include "trv/log.h"

namespace {

// Room for a full line, its "\r\n" and the terminating zero.
constexpr size_t kLineBufferSize = CONF_MAX_LINE_LENGTH + 3;

// Handed down unchanged through nested Includes, so included files fill the same variables under
// the same strictness.
struct config_reader {
  std::span<const cfg_parameter> table;
  int strictness;
};

// Declared ahead because Include handling calls back into it for the files it names.
int parse_config_file(const config_reader& reader, const char* path, int level, int requirement);

// Cuts `left` characters from the front and `right` ones from the back. An empty `right` keeps the
// end as it is, which parse_line relies on for values.
std::string_view trim(std::string_view text, const char* left, const char* right) {
  const size_t first = text.find_first_not_of(left);
  if (first == std::string_view::npos) return {};
  text.remove_prefix(first);
  const size_t last = text.find_last_not_of(right);
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// "a , b,\tc" becomes "a,b,c"; empty elements stay.
std::string normalize_list(std::string_view value) {
  std::string list;
  while (true) {
    const size_t comma = value.find(',');
    // Without a comma, `comma` is npos and substr takes the whole rest, so the last element is
    // added before the return.
    list += trim(value.substr(0, comma), " \t", " \t");
    if (comma == std::string_view::npos) return list;
    list += ',';
    value.remove_prefix(comma + 1);
  }
}

// Parses with the suffixes of the row's type, checks the range and only then writes through the
// row's pointer, so a refused value changes nothing. "2h" stores 7200 for CFG_TIME, and "2K"
// stores 2048 for CFG_INT.
int store_number(const cfg_parameter& row, const std::string& value) {
  uint64_t number = 0;
  // A period is written in seconds or with a time suffix; other numbers take size suffixes.
  const char* suffixes = row.type == CFG_TIME ? "mhdw" : "KMGT";
  // A `max` of 0 switches the upper check off; `min` applies even then.
  if (text_to_uint64_suffixed(value.c_str(), suffixes, &number) != SUCCEED || number < row.min ||
      (row.max != 0 && number > row.max)) {
    return FAIL;
  }
  if (row.type == CFG_INT || row.type == CFG_TIME) {
    // The row's type and the pointer kind held in `variable` must agree; a mismatch is a mistake
    // in the table, not in the file.
    int* const* target = std::get_if<int*>(&row.variable);
    if (target == nullptr) {
      TRV_THIS_SHOULD_NEVER_HAPPEN;
      return FAIL;
    }
    // An integer without an upper limit must still fit its variable.
    if (number > static_cast<uint64_t>(INT_MAX)) return FAIL;
    **target = static_cast<int>(number);
  } else {
    uint64_t* const* target = std::get_if<uint64_t*>(&row.variable);
    if (target == nullptr) {
      TRV_THIS_SHOULD_NEVER_HAPPEN;
      return FAIL;
    }
    **target = number;
  }
  return SUCCEED;
}

// Stores one accepted value; FAIL for a value outside the row's range.
int apply_parameter(const cfg_parameter& row, const std::string& value) {
  switch (row.type) {
    case CFG_INT:
    case CFG_UINT64:
    case CFG_TIME:
      return store_number(row, value);
    case CFG_STRING:
    case CFG_STRING_LIST:
      // A repeated parameter replaces the earlier value here, while CFG_MULTI_STRING below
      // collects each one in file order.
      if (auto* const* target = std::get_if<std::optional<std::string>*>(&row.variable)) {
        **target = row.type == CFG_STRING ? value : normalize_list(value);
        return SUCCEED;
      }
      break;
    case CFG_MULTI_STRING:
      if (auto* const* target = std::get_if<std::vector<std::string>*>(&row.variable)) {
        (*target)->push_back(value);
        return SUCCEED;
      }
      break;
  }
  TRV_THIS_SHOULD_NEVER_HAPPEN;
  return FAIL;
}

// Judges the variable, not the file: a default the caller stored beforehand counts as present, and
// a number that is 0 counts as missing even if the file says so. "Name=" stores an empty string,
// which counts as present.
bool is_missing(const cfg_parameter& row) {
  switch (row.type) {
    case CFG_INT:
    case CFG_TIME:
      if (auto* const* target = std::get_if<int*>(&row.variable)) return **target == 0;
      return false;
    case CFG_STRING:
    case CFG_STRING_LIST:
      if (auto* const* target = std::get_if<std::optional<std::string>*>(&row.variable)) {
        return !(*target)->has_value();
      }
      return false;
    // CFG_UINT64 and CFG_MULTI_STRING rows end here and are not reported.
    default:
      return false;
  }
}

int check_mandatory(const config_reader& reader, const char* path) {
  for (const cfg_parameter& row : reader.table) {
    if (row.name != nullptr && row.mandatory == CONF_MANDATORY && is_missing(row)) {
      trv_print_error("missing mandatory parameter \"%s\" in config file \"%s\"", row.name,
                      path != nullptr ? path : "(null)");
      return FAIL;
    }
  }
  return SUCCEED;
}

// Reads the matching files in listing order, so that order decides whose value stays when two
// files set the same single-value parameter. The first failing file ends the read; a directory
// without a match succeeds.
int read_config_dir(const config_reader& reader, const std::string& base, const std::optional<std::string>& pattern,
                    int level) {
  std::vector<conf_dir_entry> entries;
  if (conf_list_directory(base, entries) != SUCCEED) return FAIL;

  const char separator = conf_path_separator();
  const std::string prefix = base.ends_with(separator) ? base : base + separator;
  for (const conf_dir_entry& entry : entries) {
    if (entry.is_directory) continue;  // no recursion into subdirectories
    if (pattern.has_value() && !glob_matches(entry.name, *pattern)) continue;
    const std::string path = prefix + entry.name;
    if (parse_config_file(reader, path.c_str(), level, CONF_FILE_REQUIRED) != SUCCEED) return FAIL;
  }
  return SUCCEED;
}

// Lets split_glob cut the value, then asks the file system whether the base is a directory or a
// single file. `level` is the including file's own depth; parse_config_file adds one to it.
// Included files are required even when the top file was optional.
int parse_include(const config_reader& reader, const std::string& value, int level) {
  std::string base;
  std::optional<std::string> pattern;
  if (split_glob(value, base, pattern) != SUCCEED) return FAIL;

  bool is_directory = false;
  std::string error;
  if (conf_query_path(base, is_directory, error) != SUCCEED) {
    trv_print_error("%s: %s", base.c_str(), error.c_str());
    return FAIL;
  }
  if (is_directory) return read_config_dir(reader, base, pattern, level);
  // The pattern may also be the "*" that split_glob sets for a trailing separator, so "a.conf/"
  // cannot stand for a plain file.
  if (pattern.has_value()) {
    trv_print_error("%s: base path is not a directory", value.c_str());
    return FAIL;
  }
  return parse_config_file(reader, base.c_str(), level, CONF_FILE_REQUIRED);
}

// One "Name=value" line (already trimmed, not a comment) of the file at `path`.
int parse_line(const config_reader& reader, std::string_view line, const char* path, int line_number, int level) {
  // The checks and messages need a terminating zero, which the view into the read buffer lacks.
  const std::string text(line);
  if (trv_utf8_valid(text.c_str()) != SUCCEED) {
    trv_print_error("non-UTF-8 character at line %d \"%s\" in config file \"%s\"", line_number, text.c_str(), path);
    return FAIL;
  }
  // The first "=" splits the line and later ones belong to the value: "a=b=c" gives name "a" and
  // value "b=c".
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    trv_print_error("invalid entry \"%s\" (not following \"parameter=value\" notation) in config file \"%s\", line %d",
                    text.c_str(), path, line_number);
    return FAIL;
  }

  std::string name(line.substr(0, equals));
  trv_rtrim(name, " \t\r\n");
  const std::string value(trim(line.substr(equals + 1), " \t", ""));
  write_log(LEVEL_DEBUG, "cfg: para: [%s] val [%s]", name.c_str(), value.c_str());

  // Handled before the table, so a row named "Include" would never be reached. Names are compared
  // with case.
  if (name == "Include") return parse_include(reader, value, level);

  bool matched = false;
  // The loop goes on after a match, so several rows with the same name each receive the value.
  for (const cfg_parameter& row : reader.table) {
    if (row.name == nullptr || name != row.name) continue;
    matched = true;
    write_log(LEVEL_DEBUG, "accepted configuration parameter: '%s' = '%s'", name.c_str(), value.c_str());
    if (apply_parameter(row, value) != SUCCEED) {
      trv_print_error("wrong value of \"%s\" in config file \"%s\", line %d", row.name, path, line_number);
      return FAIL;
    }
  }
  if (!matched && reader.strictness == CONF_STRICT) {
    trv_print_error("unknown parameter \"%s\" in config file \"%s\", line %d", name.c_str(), path, line_number);
    return FAIL;
  }
  return SUCCEED;
}

// `level` is the depth of the including file, 0 for the top call. Lines go one by one through
// parse_line, which may come back here for an Include, so an included file is read in full before
// the next line of its parent.
int parse_config_file(const config_reader& reader, const char* path, int level, int requirement) {
  // The top file gets depth 1. A file that includes itself goes one deeper each time until this
  // limit fails the whole read.
  const int file_level = level + 1;
  if (file_level > CONF_MAX_INCLUDE_LEVEL) {
    trv_print_error("Recursion detected! Skipped processing of '%s'.", path != nullptr ? path : "(null)");
    return FAIL;
  }

  // A null path reads nothing; at level 0 the mandatory check still runs on what the caller's
  // variables already hold.
  if (path != nullptr) {
    std::string error;
    config_stream file = conf_open_file(path, error);
    if (file == nullptr) {
      // Any open error is accepted here, not just a missing file, and the mandatory check is
      // skipped as well.
      if (requirement == CONF_FILE_OPTIONAL) return SUCCEED;
      trv_print_error("cannot open config file \"%s\": %s", path, error.c_str());
      return FAIL;
    }

    char buffer[kLineBufferSize];
    int line_number = 0;
    while (fgets(buffer, sizeof(buffer), file.get()) != nullptr) {
      ++line_number;
      const size_t length = strlen(buffer);
      // The buffer takes two characters beyond the limit. A line of exactly the limit has its line
      // end, if any, at this index, so another character here means the line is too long.
      if (length > CONF_MAX_LINE_LENGTH && buffer[CONF_MAX_LINE_LENGTH] != '\r' &&
          buffer[CONF_MAX_LINE_LENGTH] != '\n') {
        trv_print_error("line %d exceeds %d byte length limit in config file \"%s\"", line_number,
                        CONF_MAX_LINE_LENGTH, path);
        return FAIL;
      }
      // Trimming comes first, so an indented "#" starts a comment too; a "#" further along stays
      // part of the line.
      const std::string_view line = trim(std::string_view(buffer, length), " \t", " \t\r\n");
      if (line.empty() || line.front() == '#') continue;
      if (parse_line(reader, line, path, line_number, file_level) != SUCCEED) return FAIL;
    }
  }

  // Mandatory parameters may come from any included file, so only the top file checks them.
  if (level == 0) return check_mandatory(reader, path);
  return SUCCEED;
}

}  // namespace

int try_read_config_file(const char* path, std::span<const cfg_parameter> table, int requirement,
                         int strictness) {
  // Level 0 marks the top file. Values are stored as lines are read, so after a failure the
  // variables set by earlier lines keep their new contents.
  const config_reader reader{table, strictness};
  return parse_config_file(reader, path, 0, requirement);
}

// Any failure ends the process, so callers that get control back can rely on SUCCEED.
int read_config_file(const char* path, std::span<const cfg_parameter> table, int requirement, int strictness) {
  if (try_read_config_file(path, table, requirement, strictness) != SUCCEED) exit(EXIT_FAILURE);
  return SUCCEED;
}
