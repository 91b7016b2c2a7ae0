// TRE's regular expressions, on both targets: its matcher runs the pattern over the
// text once, in parallel from every position, so that its cost grows with the text's
// length and not with its square, as a backtracking matcher's does for an unanchored
// pattern that does not match. TRE works on bytes here: the Windows copy is built
// without multibyte support, and on Linux it runs in the "C" locale.
#include <tre/regex.h>

#include "byte_locale.h"
#include "regex_engine.h"

namespace regex_engine {

struct compiled {
  regex_t expression;
};

namespace {

constexpr size_t kMaxGroups = 10;

// In newline-sensitive mode a non-matching bracket list must not match a newline,
// as POSIX has it; TRE lets it. Adding the newline to every such list ("[^ab]"
// becomes "[^ab\n]") gives the POSIX matches.
std::string exclude_newline_from_negated_lists(const char* pattern) {
  std::string out;
  const char* p = pattern;
  while (*p != '\0') {
    if (*p == '\\' && p[1] != '\0') {
      out.append(p, 2);
      p += 2;
      continue;
    }
    if (*p != '[') {
      out += *p++;
      continue;
    }

    const char* q = p + 1;
    const bool negated = *q == '^';
    if (negated) ++q;
    if (*q == ']') ++q;  // a leading ']' is an ordinary member
    while (*q != '\0' && *q != ']') {
      if (*q == '[' && (q[1] == ':' || q[1] == '=' || q[1] == '.')) {
        const char kind = q[1];
        const char* close = q + 2;
        while (*close != '\0' && !(close[0] == kind && close[1] == ']')) ++close;
        if (*close == '\0') break;
        q = close + 2;
      } else {
        ++q;
      }
    }
    if (*q != ']') {  // not a complete list: the compiler reports it
      out.append(p);
      break;
    }

    const char* close = q;
    if (negated && q[-1] == '-' && q[-2] != '-') {
      // A trailing '-' is an ordinary member only while it stays last.
      out.append(p, q - 1);
      out += "\n-]";
    } else if (negated && q[-1] != '-') {
      out.append(p, q);
      out += "\n]";
    } else {
      out.append(p, close + 1);  // ranges ending at '-' are left as they are
    }
    p = close + 1;
  }
  return out;
}

}  // namespace

void compiled_deleter::operator()(compiled* expression) const {
  tre_regfree(&expression->expression);
  delete expression;
}

compiled_ptr compile(const char* pattern, int flags, std::string* error) {
  int cflags = REG_EXTENDED | REG_NEWLINE;
  if ((flags & kIgnoreCase) != 0) cflags |= REG_ICASE;
  if ((flags & kNoSubMatches) != 0) cflags |= REG_NOSUB;

  const byte_locale_scope bytes;
  auto expression = std::make_unique<compiled>();
  const std::string adjusted = exclude_newline_from_negated_lists(pattern);
  if (int rc = tre_regcomp(&expression->expression, adjusted.c_str(), cflags); rc != 0) {
    if (error != nullptr) {
      char text[256];
      tre_regerror(rc, &expression->expression, text, sizeof(text));
      *error = text;
    }
    return nullptr;
  }
  return compiled_ptr(expression.release());
}

bool execute(const compiled& expression, const char* text, trv_regmatch* groups, size_t count) {
  regmatch_t matches[kMaxGroups];
  if (count > kMaxGroups) count = kMaxGroups;

  const byte_locale_scope bytes;
  if (tre_regexec(&expression.expression, text, count, count != 0 ? matches : nullptr, 0) != 0) return false;
  for (size_t i = 0; i < count; ++i) {
    groups[i].start = matches[i].rm_so;
    groups[i].end = matches[i].rm_eo;
  }
  return true;
}

}  // namespace regex_engine
