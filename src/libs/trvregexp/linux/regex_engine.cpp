// The C library's regular expressions. They run in the "C" locale so that they
// see bytes, as the Windows library does, whatever locale the program has set.
#include "regex_engine.h"

#include <locale.h>
#include <regex.h>

#include <vector>

namespace regex_engine {

struct compiled {
  regex_t expression;
};

namespace {

// Switches the calling thread to the "C" locale for its lifetime.
class c_locale_scope {
 public:
  c_locale_scope() {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    previous_ = c_locale != static_cast<locale_t>(0) ? uselocale(c_locale) : static_cast<locale_t>(0);
  }
  ~c_locale_scope() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  c_locale_scope(const c_locale_scope&) = delete;
  c_locale_scope& operator=(const c_locale_scope&) = delete;

 private:
  locale_t previous_;
};

constexpr size_t kMaxGroups = 10;

}  // namespace

void compiled_deleter::operator()(compiled* expression) const {
  regfree(&expression->expression);
  delete expression;
}

compiled_ptr compile(const char* pattern, int flags, std::string* error) {
  int cflags = REG_EXTENDED | REG_NEWLINE;
  if ((flags & kIgnoreCase) != 0) cflags |= REG_ICASE;
  if ((flags & kNoSubMatches) != 0) cflags |= REG_NOSUB;

  c_locale_scope scope;
  auto expression = std::make_unique<compiled>();
  if (int rc = regcomp(&expression->expression, pattern, cflags); rc != 0) {
    if (error != nullptr) {
      char text[256];
      regerror(rc, &expression->expression, text, sizeof(text));
      *error = text;
    }
    return nullptr;
  }
  return compiled_ptr(expression.release());
}

bool execute(const compiled& expression, const char* text, trv_regmatch* groups, size_t count) {
  regmatch_t matches[kMaxGroups];
  if (count > kMaxGroups) count = kMaxGroups;

  c_locale_scope scope;
  if (regexec(&expression.expression, text, count, count != 0 ? matches : nullptr, 0) != 0) return false;
  for (size_t i = 0; i < count; ++i) {
    groups[i].start = matches[i].rm_so;
    groups[i].end = matches[i].rm_eo;
  }
  return true;
}

}  // namespace regex_engine
