// Checks shared by the command lines of the utilities, which read their options
// with getopt_long and count how often each option value was given.
#pragma once

#include <optional>
#include <string>

struct option;

// The first of a setting given more than once is the one kept.
void trv_keep_first(std::optional<std::string>& setting, const char* value);

// Reports every option of the table given more than once; FAIL when there was one.
// `counts` is indexed by option value; values up to `last_long_only` are options
// without a letter. The option with the value `verbose` (0 for none) may be given
// twice instead.
int trv_report_repeated_options(const struct option* options, const int* counts, int last_long_only, int verbose);
