// Regular expressions (POSIX extended, newline-sensitive), output templates that
// turn a match into text, and the named sets of global regular expressions that
// the server sends with the list of active checks ("@name" in item parameters).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Case flags of matching calls and of global regular expressions.
constexpr int TRV_MATCH_ANY_CASE = 0;
constexpr int TRV_MATCH_CASE = 1;

// Types of global regular expressions.
constexpr int TRV_EXPR_INCLUDED = 0;
constexpr int TRV_EXPR_ANY_INCLUDED = 1;
constexpr int TRV_EXPR_NOT_INCLUDED = 2;
constexpr int TRV_EXPR_TRUE = 3;
constexpr int TRV_EXPR_FALSE = 4;
constexpr int TRV_EXPR_EVENT_INCLUDE = 250;
constexpr int TRV_EXPR_EVENT_EXCLUDE = 251;

// One expression of a named set.
struct global_regexp {
  std::string name;  // without "@"; several records may share a name
  std::string expression;
  int expression_type = TRV_EXPR_INCLUDED;
  char exp_delimiter = ',';  // separates the substrings of TRV_EXPR_ANY_INCLUDED
  unsigned char case_sensitive = TRV_MATCH_CASE;
};

// The records in the order received.
using regexp_list = std::vector<global_regexp>;

void regexp_list_add(regexp_list& list, const char* name, const char* expression, int expression_type,
                     char exp_delimiter, int case_sensitive);
void regexp_list_clear(regexp_list& list);
// SUCCEED when a record bears exactly this name.
int regexp_list_find(const regexp_list& list, const char* name);

// SUCCEED when text matches pattern: empty pattern, plain regular expression or
// "@name" of a set. case_sensitive applies to plain patterns.
int regexp_list_match(const regexp_list& list, const char* text, const char* pattern, int case_sensitive);
// The same; when output is not nullptr it receives the expansion of
// output_template on SUCCEED (a copy of the text when nothing was expanded).
int regexp_list_match_output(const regexp_list& list, const char* text, const char* pattern, int case_sensitive,
                             const char* output_template, std::string* output);

// Where the first match of pattern (case-sensitive) begins in text, or nullptr;
// length, when given, receives the length of the match in bytes.
const char* trv_regexp_find(const char* text, const char* pattern, size_t* length);
// The expansion of output_template for the first match, or nothing without a match.
std::optional<std::string> trv_regexp_substitute(const char* text, const char* pattern, const char* output_template);

// The bounds of a group of a match as byte offsets; -1 when it did not take part.
struct trv_regmatch {
  long long start = -1;
  long long end = -1;
};

// Expands "\0" to "\9" (groups), "\\" and "\@" in output_template; an absent or
// empty template gives the whole text. Nothing when "\@" finds no group 1.
std::optional<std::string> expand_output_template(const char* text, const char* output_template,
                                                  const trv_regmatch* groups, size_t group_count);

// Substring tests: case_sensitive 1 exact, 0 ignoring the case of ASCII letters.
bool substring_match(const char* text, const char* substring, int case_sensitive);
// True when any of the substrings that delimiter separates in list is found.
bool substring_list_match(const char* text, const char* list, int case_sensitive, char delimiter);

// A text that every case-sensitive match of pattern contains (the longest run of
// plain characters the expression requires); empty when none is known. Searches
// over much text look for it first and run the matcher only where it occurs.
std::string trv_regexp_required_literal(const char* pattern);

// SUCCEED when pattern compiles as a case-sensitive expression without groups;
// else FAIL, with the library's reason in error.
int trv_regexp_compile_check(const char* pattern, std::string& error);

// Frees the expressions that the calling thread keeps compiled for its next match.
// Every thread that matches calls it before it ends, or the memory is lost.
void trv_regexp_release_thread_cache();
