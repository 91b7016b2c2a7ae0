// The longest run of plain characters that every match of an extended expression
// must contain. It lets a search over much text look for that run first (a byte
// search, many times faster than the matcher) and run the matcher only near it.
// The reading is deliberately simple: whatever it does not understand ends a run,
// and an alternation at the top level gives no run at all.
#include <cstring>
#include <string>

#include "trv/regexp.h"

namespace {

// Skips a bracket expression starting at p ('['); nullptr when it does not close.
const char* skip_bracket(const char* p) {
  const char* q = p + 1;
  if (*q == '^') ++q;
  if (*q == ']') ++q;  // a leading ']' is a member
  while (*q != '\0' && *q != ']') {
    if (*q == '[' && (q[1] == ':' || q[1] == '=' || q[1] == '.')) {
      const char kind = q[1];
      const char* close = q + 2;
      while (*close != '\0' && !(close[0] == kind && close[1] == ']')) ++close;
      if (*close == '\0') return nullptr;
      q = close + 2;
    } else {
      ++q;
    }
  }
  return *q == ']' ? q + 1 : nullptr;
}

// Skips a group starting at p ('('), with what it nests; nullptr when it does not close.
const char* skip_group(const char* p) {
  int depth = 0;
  while (*p != '\0') {
    if (*p == '\\' && p[1] != '\0') {
      p += 2;
    } else if (*p == '[') {
      p = skip_bracket(p);
      if (p == nullptr) return nullptr;
    } else {
      if (*p == '(') ++depth;
      if (*p == ')' && --depth == 0) return p + 1;
      ++p;
    }
  }
  return nullptr;
}

// A quantifier at p: how few times it allows (0 or 1; -1: none there) and where it ends.
int quantifier(const char*& p) {
  int least;
  if (*p == '*' || *p == '?') {
    least = 0;
    ++p;
  } else if (*p == '+') {
    least = 1;
    ++p;
  } else if (*p == '{') {
    const char* close = std::strchr(p, '}');
    if (close == nullptr) return -2;
    least = p[1] >= '1' && p[1] <= '9' ? 1 : 0;
    p = close + 1;
  } else {
    return -1;
  }
  if (*p == '?') ++p;  // a minimal quantifier: the same least count
  return least;
}

bool has_top_level_alternation(const char* p) {
  int depth = 0;
  while (*p != '\0') {
    if (*p == '\\' && p[1] != '\0') {
      p += 2;
      continue;
    }
    if (*p == '[') {
      p = skip_bracket(p);
      if (p == nullptr) return true;  // let the matcher judge it
      continue;
    }
    if (*p == '(') ++depth;
    if (*p == ')') --depth;
    if (*p == '|' && depth <= 0) return true;
    ++p;
  }
  return false;
}

}  // namespace

std::string trv_regexp_required_literal(const char* pattern) {
  if (pattern == nullptr || has_top_level_alternation(pattern)) return std::string();
  std::string best, run;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  const char* p = pattern;
  while (*p != '\0') {
    char literal;
    if (*p == '\\') {
      // An escaped punctuation character stands for itself; an escaped letter or
      // digit is a class, an assertion or a back reference.
      const char next = p[1];
      if (next == '\0') return std::string();
      if (std::strchr(".[]()*+?{}|^$\\/-", next) == nullptr) {
        end_run();
        p += 2;
        if (quantifier(p) == -2) return std::string();
        continue;
      }
      literal = next;
      p += 2;
    } else if (*p == '[' || *p == '(') {
      end_run();
      p = *p == '[' ? skip_bracket(p) : skip_group(p);
      if (p == nullptr || quantifier(p) == -2) return std::string();
      continue;
    } else if (std::strchr(".^$", *p) != nullptr) {
      end_run();
      ++p;
      if (quantifier(p) == -2) return std::string();
      continue;
    } else if (std::strchr("*+?{})|", *p) != nullptr) {
      return std::string();  // a quantifier with nothing before it, or a stray bracket
    } else {
      literal = *p++;
    }
    const int least = quantifier(p);
    if (least == -2) return std::string();
    if (least == 0) {
      end_run();  // the character may be absent
    } else {
      run += literal;
      if (least == 1) end_run();  // repeated: what follows is not next to it
    }
  }
  end_run();
  return best;
}
