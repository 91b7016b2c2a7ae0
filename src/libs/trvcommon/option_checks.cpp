/*
 * Helps command line parsing keep the first value of an option and report options given too often.
 */
#include "trv/option_checks.h"

#include <getopt.h>

#include "trv/common.h"

void trv_keep_first(std::optional<std::string>& setting, const char* value) {
  if (!setting) setting = value;
}

// Every repeated option is reported before FAIL is returned. counts is indexed by option value,
// and the table must end with a null name.
int trv_report_repeated_options(const struct option* options, const int* counts, int last_long_only, int verbose) {
  int status = SUCCEED;
  for (const struct option* opt = options; opt->name != nullptr; ++opt) {
    // The verbose option may appear twice; passing 0 turns this exception off.
    if (verbose != 0 && opt->val == verbose) {
      if (counts[verbose] > 2) {
        trv_print_error("option \"-%c\" or \"--%s\" specified more than 2 times", opt->val, opt->name);
        status = FAIL;
      }
      continue;
    }
    if (counts[opt->val] <= 1) continue;
    if (opt->val > last_long_only) {
      trv_print_error("option \"-%c\" or \"--%s\" specified multiple times", opt->val, opt->name);
    } else {
      trv_print_error("option \"--%s\" specified multiple times", opt->name);
    }
    status = FAIL;
  }
  return status;
}
