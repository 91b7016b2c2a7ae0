// Named sets of global regular expressions and the substring tests they use.
#include <cstring>
#include <string_view>

#include "regexp_internal.h"
#include "trv/common.h"
#include "trv/regexp.h"

namespace {

// Folds only ASCII letters, so the bytes of multi-byte UTF-8 characters compare unchanged and the
// locale has no say.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains(std::string_view text, std::string_view substring, int case_sensitive) {
  // An unknown case mode finds nothing, not even an empty substring, so this test comes before the
  // next.
  if (case_sensitive != TRV_MATCH_CASE && case_sensitive != TRV_MATCH_ANY_CASE) return false;
  if (substring.empty()) return true;
  if (case_sensitive == TRV_MATCH_CASE) return text.find(substring) != std::string_view::npos;

  if (substring.size() > text.size()) return false;
  // The last start tried is text.size() - substring.size(): 5 bytes of text and a 3-byte substring
  // give starts 0, 1 and 2.
  for (size_t start = 0; start + substring.size() <= text.size(); ++start) {
    size_t i = 0;
    while (i < substring.size() && ascii_lower(text[start + i]) == ascii_lower(substring[i])) ++i;
    if (i == substring.size()) return true;
  }
  return false;
}

// One record of a set applied to the text. With output given, a matching
// TRV_EXPR_TRUE record stores its expansion there.
int match_record(const global_regexp& record, const char* text, const char* output_template, std::string* output) {
  switch (record.expression_type) {
    case TRV_EXPR_INCLUDED:
      return substring_match(text, record.expression.c_str(), record.case_sensitive) ? SUCCEED : FAIL;
    case TRV_EXPR_ANY_INCLUDED:
      return substring_list_match(text, record.expression.c_str(), record.case_sensitive, record.exp_delimiter)
                 ? SUCCEED
                 : FAIL;
    case TRV_EXPR_NOT_INCLUDED:
      return substring_match(text, record.expression.c_str(), record.case_sensitive) ? FAIL : SUCCEED;
    case TRV_EXPR_TRUE:
      return regexp_match_or_substitute(text, record.expression.c_str(), record.case_sensitive, output_template,
                                        output);
    case TRV_EXPR_FALSE:
      // Only the verdict counts here, so no output is asked for and the matcher runs without
      // recording groups.
      return regexp_match_or_substitute(text, record.expression.c_str(), record.case_sensitive, nullptr, nullptr) ==
                     SUCCEED
                 ? FAIL
                 : SUCCEED;
    default:
      // Event log filter types and unknown types belong to no text match.
      return FAIL;
  }
}

// Every record of the named set must match; the output is that of the last
// matching TRV_EXPR_TRUE record.
int match_named_set(const regexp_list& list, const char* text, const char* name, const char* output_template,
                    std::string* output, bool& produced) {
  if (list.empty()) return FAIL;

  bool found = false;
  std::string collected;  // handed out only when the whole set matches
  for (const global_regexp& record : list) {
    if (record.name != name) continue;
    found = true;

    const bool wants_output = output != nullptr && record.expression_type == TRV_EXPR_TRUE;
    std::string record_output;
    // One failing record settles the set. produced may already be true from an earlier record, but
    // *output is still untouched and the caller looks at produced only after SUCCEED.
    if (match_record(record, text, output_template, wants_output ? &record_output : nullptr) != SUCCEED) return FAIL;
    if (wants_output) {
      collected = std::move(record_output);
      produced = true;
    }
  }
  if (!found) return FAIL;
  // A set without a TRV_EXPR_TRUE record leaves produced false, and the caller then hands out the
  // whole text.
  if (produced) *output = std::move(collected);
  return SUCCEED;
}

}  // namespace

// Appends without looking for duplicates: records that share a name form one set and are tested in
// the order they were added. Null strings are stored as empty ones.
void regexp_list_add(regexp_list& list, const char* name, const char* expression, int expression_type,
                     char exp_delimiter, int case_sensitive) {
  global_regexp record;
  record.name = name != nullptr ? name : "";
  record.expression = expression != nullptr ? expression : "";
  record.expression_type = expression_type;
  record.exp_delimiter = exp_delimiter;
  record.case_sensitive = static_cast<unsigned char>(case_sensitive);
  list.push_back(std::move(record));
}

void regexp_list_clear(regexp_list& list) { list.clear(); }

int regexp_list_find(const regexp_list& list, const char* name) {
  for (const global_regexp& record : list) {
    if (record.name == name) return SUCCEED;
  }
  return FAIL;
}

// Both strings must be non-null, as they become string views.
bool substring_match(const char* text, const char* substring, int case_sensitive) {
  return contains(text, substring, case_sensitive);
}

// An empty list matches nothing, but an empty element inside one matches any text under a known
// case mode, as contains() accepts an empty substring: "a,,b" with ',' does so at its second
// element.
bool substring_list_match(const char* text, const char* list, int case_sensitive, char delimiter) {
  std::string_view rest(list);
  // Without a delimiter the whole list is one substring.
  if (delimiter == '\0') return !rest.empty() && contains(text, rest, case_sensitive);

  while (!rest.empty()) {
    const size_t cut = rest.find(delimiter);
    // For "ab,cd" and ',' the first cut is 2, which tests "ab" and leaves "cd"; the next find
    // gives npos, so substr takes the whole rest and the loop ends.
    if (contains(text, rest.substr(0, cut), case_sensitive)) return true;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);  // a delimiter at the very end adds no element
  }
  return false;
}

int regexp_list_match(const regexp_list& list, const char* text, const char* pattern, int case_sensitive) {
  return regexp_list_match_output(list, text, pattern, case_sensitive, nullptr, nullptr);
}

// A pattern that starts with '@' names a set, whose records bring their own case modes;
// case_sensitive applies to a plain pattern only. Null text fails even where an empty pattern
// would match.
int regexp_list_match_output(const regexp_list& list, const char* text, const char* pattern, int case_sensitive,
                             const char* output_template, std::string* output) {
  if (text == nullptr) return FAIL;

  int result = SUCCEED;
  bool produced = false;
  if (pattern == nullptr || *pattern == '\0') {
    // An absent or empty pattern matches every text.
  } else if (*pattern != '@') {
    result = regexp_match_or_substitute(text, pattern, case_sensitive, output_template, output);
    // Set even when the match failed, which is harmless because the result is tested first below.
    produced = output != nullptr;
  } else {
    result = match_named_set(list, text, pattern + 1, output_template, output, produced);
  }

  if (result == SUCCEED && output != nullptr && !produced) *output = text;
  return result;
}
