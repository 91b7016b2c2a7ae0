// Regular expression matching with a per-thread compiled-expression cache, and the
// output templates that turn a match into text.
#include <optional>
#include <string>
#include <string_view>

#include "regex_engine.h"
#include "regexp_internal.h"
#include "trv/common.h"
#include "trv/regexp.h"

namespace {

// The whole match and groups 1 to 9.
constexpr size_t kSubstituteGroups = 10;

// One compiled expression, kept while the same pattern and flags come again:
// log items apply one pattern to many lines in a row.
struct cache_slot {
  std::string pattern;
  int flags = 0;
  regex_engine::compiled_ptr expression;

  // The compiled pattern, or nullptr (and an empty slot) when it does not compile.
  const regex_engine::compiled* get(const char* wanted, int wanted_flags) {
    if (expression != nullptr && flags == wanted_flags && pattern == wanted) return expression.get();
    expression = regex_engine::compile(wanted, wanted_flags, nullptr);
    if (expression == nullptr) {
      pattern.clear();
      flags = 0;
      return nullptr;
    }
    pattern = wanted;
    flags = wanted_flags;
    return expression.get();
  }
};

// Separate slots so that a find and a substitution in turn do not evict each other.
// They live on the heap until trv_regexp_release_thread_cache(): with the Windows
// runtime, a thread_local object destroyed at the end of its thread makes the process
// hang later in exit().
thread_local cache_slot* t_find_slot = nullptr;
thread_local cache_slot* t_substitute_slot = nullptr;

cache_slot& slot_of(cache_slot*& slot) {
  if (slot == nullptr) slot = new cache_slot;
  return *slot;
}

int compile_flags(int case_sensitive, bool record_groups) {
  int flags = 0;
  if (case_sensitive == TRV_MATCH_ANY_CASE) flags |= regex_engine::kIgnoreCase;
  if (!record_groups) flags |= regex_engine::kNoSubMatches;
  return flags;
}

bool has_template(const char* output_template) { return output_template != nullptr && *output_template != '\0'; }

// The find machinery: the start of the whole match, or nullptr.
const char* find_match(const char* text, const char* pattern, int flags, size_t* length) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  const regex_engine::compiled* expression = slot_of(t_find_slot).get(pattern, flags);
  if (expression == nullptr) return nullptr;

  trv_regmatch whole;
  if (!regex_engine::execute(*expression, text, &whole, 1)) return nullptr;
  if ((flags & regex_engine::kNoSubMatches) != 0) return text;  // position not recorded
  if (length != nullptr) *length = static_cast<size_t>(whole.end - whole.start);
  return text + whole.start;
}

// The substitute machinery: the expanded template, or nothing without a match.
std::optional<std::string> substitute(const char* text, const char* pattern, int flags,
                                      const char* output_template) {
  if (text == nullptr || pattern == nullptr) return std::nullopt;
  const regex_engine::compiled* expression = slot_of(t_substitute_slot).get(pattern, flags);
  if (expression == nullptr) return std::nullopt;

  trv_regmatch groups[kSubstituteGroups];
  if (!regex_engine::execute(*expression, text, groups, kSubstituteGroups)) return std::nullopt;
  return expand_output_template(text, output_template, groups, kSubstituteGroups);
}

}  // namespace

std::optional<std::string> expand_output_template(const char* text, const char* output_template,
                                                  const trv_regmatch* groups, size_t group_count) {
  if (!has_template(output_template)) return std::string(text);

  auto group_taken = [&](size_t n) { return n < group_count && groups[n].start != -1; };
  auto group_text = [&](size_t n) {
    return std::string_view(text + groups[n].start, static_cast<size_t>(groups[n].end - groups[n].start));
  };

  std::string result;
  const char* copied_up_to = output_template;  // text since the previous sequence
  const char* p = output_template;
  while (*p != '\0') {
    if (*p != '\\') {
      ++p;
      continue;
    }
    const char next = p[1];
    if (next == '\\') {
      result.append(copied_up_to, p);
      result += '\\';
    } else if (next >= '0' && next <= '9') {
      result.append(copied_up_to, p);
      const size_t n = static_cast<size_t>(next - '0');
      if (group_taken(n)) result += group_text(n);
    } else if (next == '@') {
      // Group 1 alone: what the template held before this sequence is dropped.
      if (!group_taken(1)) return std::nullopt;
      result += group_text(1);
    } else {
      ++p;  // an ordinary backslash
      continue;
    }
    p += 2;
    copied_up_to = p;
  }
  result.append(copied_up_to, p);
  return result;
}

const char* trv_regexp_find(const char* text, const char* pattern, size_t* length) {
  return find_match(text, pattern, compile_flags(TRV_MATCH_CASE, true), length);
}

std::optional<std::string> trv_regexp_substitute(const char* text, const char* pattern, const char* output_template) {
  return substitute(text, pattern, compile_flags(TRV_MATCH_CASE, has_template(output_template)), output_template);
}

int regexp_match_or_substitute(const char* text, const char* pattern, int case_sensitive,
                               const char* output_template, std::string* output) {
  const int flags = compile_flags(case_sensitive, has_template(output_template));
  if (output == nullptr) return find_match(text, pattern, flags, nullptr) != nullptr ? SUCCEED : FAIL;

  std::optional<std::string> result = substitute(text, pattern, flags, output_template);
  if (!result.has_value()) return FAIL;
  *output = std::move(*result);
  return SUCCEED;
}

int trv_regexp_compile_check(const char* pattern, std::string& error) {
  return regex_engine::compile(pattern, regex_engine::kNoSubMatches, &error) != nullptr ? SUCCEED : FAIL;
}

void trv_regexp_release_thread_cache() {
  delete t_find_slot;
  t_find_slot = nullptr;
  delete t_substitute_slot;
  t_substitute_slot = nullptr;
}
