// The regular expression library behind one small interface: TRE's POSIX
// functions on both targets, working on bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "trv/regexp.h"

namespace regex_engine {

// Compile flags on top of the fixed ones (extended syntax, newline-sensitive).
constexpr int kIgnoreCase = 1;
constexpr int kNoSubMatches = 2;

struct compiled;
struct compiled_deleter {
  void operator()(compiled* expression) const;
};
using compiled_ptr = std::unique_ptr<compiled, compiled_deleter>;

// nullptr when the pattern does not compile; error, when given, gets the reason.
compiled_ptr compile(const char* pattern, int flags, std::string* error);

// True on a match; then `count` groups are filled (-1 for groups not taking part).
bool execute(const compiled& expression, const char* text, trv_regmatch* groups, size_t count);

}  // namespace regex_engine
