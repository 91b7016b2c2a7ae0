// Matching a plain pattern, shared by the global regular expression sets.
#pragma once

#include <string>

// SUCCEED when text matches the plain pattern (case ignored when case_sensitive is
// 0). With output given, the expansion of output_template is stored there.
int regexp_match_or_substitute(const char* text, const char* pattern, int case_sensitive,
                               const char* output_template, std::string* output);
