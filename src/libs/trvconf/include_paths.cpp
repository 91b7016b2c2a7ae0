// Include values: cutting them into a base path and a name pattern, and matching names.
#include <string_view>

#include "conf_platform.h"
#include "trv/common.h"
#include "trv/conf.h"

int split_glob(const std::string& value, std::string& base, std::optional<std::string>& pattern) {
  const char separator = conf_path_separator();
  pattern.reset();

  const size_t star = value.find('*');
  if (star == std::string::npos) {
    base = value;
  } else {
    // Only names in one directory are matched, so a separator after the first star is refused.
    if (value.find(separator, star) != std::string::npos) {
      trv_print_error("%s: glob pattern should be the last component of the path", value.c_str());
      return FAIL;
    }
    // Searches backwards from the star, which finds the separator just before the pattern;
    // "*.conf" has none.
    const size_t last_separator = value.rfind(separator, star);
    if (last_separator == std::string::npos) {
      trv_print_error("%s: path should be absolute", value.c_str());
      return FAIL;
    }
    base = value.substr(0, last_separator);
    pattern = value.substr(last_separator + 1);
  }

  // "dir\" means every file of dir.
  const size_t kept = base.find_last_not_of(separator);
  const size_t trimmed_length = kept == std::string::npos ? 0 : kept + 1;
  if (trimmed_length != base.size()) {
    base.resize(trimmed_length);
    if (!pattern.has_value()) pattern = "*";
  }

  // Must follow the trimming, which would strip the root's separator again.
  conf_restore_root(base, value);
  return SUCCEED;
}

namespace {

// Folds ASCII letters only; the bytes of other UTF-8 characters must match exactly.
char fold_case(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold_case(a[i]) != fold_case(b[i])) return false;
  }
  return true;
}

// Leftmost position of `needle` in `haystack` at or after `from`, ignoring case.
size_t find_ignoring_case(std::string_view haystack, std::string_view needle, size_t from) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    if (equal_ignoring_case(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// "*" stands for any run of characters, even none, and no other character is special. For "a*b*c"
// and "axbyc", the prefix moves `position` to 1, "b" is found at 2 and moves it to 3, and the rest
// "yc" ends with "c".
bool glob_matches(const std::string& name_text, const std::string& pattern_text) {
  const std::string_view name = name_text;
  const std::string_view pattern = pattern_text;

  const size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return equal_ignoring_case(name, pattern);

  // The segment before the first "*" is a prefix of the name.
  const std::string_view prefix = pattern.substr(0, first_star);
  if (name.size() < prefix.size() || !equal_ignoring_case(name.substr(0, prefix.size()), prefix)) return false;
  size_t position = prefix.size();

  // Middle segments at their leftmost places; the last one must end the name.
  size_t cursor = first_star;
  while (true) {
    while (cursor < pattern.size() && pattern[cursor] == '*') ++cursor;
    const size_t next_star = pattern.find('*', cursor);
    if (next_star == std::string_view::npos) {
      // A pattern ending in "*" has an empty suffix here, which fits any rest.
      const std::string_view suffix = pattern.substr(cursor);
      const std::string_view rest = name.substr(position);
      // The rest starts after the matched part, so no character counts twice: "ab*ba" does not
      // match "aba".
      return rest.size() >= suffix.size() &&
             equal_ignoring_case(rest.substr(rest.size() - suffix.size()), suffix);
    }
    const std::string_view segment = pattern.substr(cursor, next_star - cursor);
    // The leftmost place leaves the longest rest for later segments, so no other place needs
    // trying.
    const size_t found = find_ignoring_case(name, segment, position);
    if (found == std::string_view::npos) return false;
    position = found + segment.size();
    cursor = next_star;
  }
}
