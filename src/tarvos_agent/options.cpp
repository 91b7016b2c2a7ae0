/*
 * Turns the command line into a run mode and flags, and prints the usage, help and version texts.
 * The option loop counts each letter while it sets the mode; the counts then decide whether the
 * combination is allowed. The configuration path and test key go into globals, which are cleared
 * again when the checks fail. Help, version and unknown options end the reading early and skip
 * those checks.
 */
#include "options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "agent_platform.h"
#include "agent_texts.h"
#include "trv/common.h"
#include "trv/version.h"

std::string config_file;
std::string test_item_key;

namespace {

// The last field is the letter getopt_long returns, so a long option shares the case, the count
// and the checks of its short form. A new option must be added here and in the short list below.
const struct option kLongOptions[] = {
    {"config", required_argument, nullptr, 'c'},   {"foreground", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},           {"version", no_argument, nullptr, 'V'},
    {"print", no_argument, nullptr, 'p'},          {"test", required_argument, nullptr, 't'},
    {"install", no_argument, nullptr, 'i'},        {"uninstall", no_argument, nullptr, 'd'},
    {"start", no_argument, nullptr, 's'},          {"stop", no_argument, nullptr, 'x'},
    {"multiple-agents", no_argument, nullptr, 'm'}, {nullptr, 0, nullptr, 0},
};
constexpr const char* kShortOptions = "c:hVpt:fidsxm";

// The option combinations allowed, as masks of the letters seen (see option_mask).
constexpr unsigned kAllowedMasks[] = {0, 1, 2, 3, 4, 5, 8, 9, 16, 17, 32, 64};

// The letters c and f are left out because they do not exclude other options here. For example, -i
// with -m gives 16 + 1 = 17, which is allowed, while -i with -d gives 24, which is not.
unsigned option_mask(const int* counts) {
  unsigned mask = 0;
  if (counts['p'] > 0) mask |= 64;
  if (counts['t'] > 0) mask |= 32;
  if (counts['i'] > 0) mask |= 16;
  if (counts['d'] > 0) mask |= 8;
  if (counts['s'] > 0) mask |= 4;
  if (counts['x'] > 0) mask |= 2;
  if (counts['m'] > 0) mask |= 1;
  return mask;
}

int check_options(int argc, char** argv, const run_request& request, const int* counts) {
  // These two checks come before the mask so that the user gets a precise message instead of the
  // general one about exclusive options.
  if (request.mode != MODE_RUN) {
    if (!is_service_action(request.mode) && (request.flags & RUN_FLAG_MULTIPLE)) {
      trv_print_error("multiple agents option can be used only with Tarvos agent services");
      return FAIL;
    }
    if (is_service_action(request.mode) && (request.flags & RUN_FLAG_FOREGROUND)) {
      trv_print_error("foreground option cannot be used with Tarvos agent services");
      return FAIL;
    }
  }

  bool repeated = false;
  for (const struct option* opt = kLongOptions; opt->name != nullptr; ++opt) {
    // Reading stops at the first -h or -V, so neither can have been counted by the time this runs.
    if (opt->val == 'h' || opt->val == 'V') continue;
    if (counts[opt->val] > 1) {
      trv_print_error("option \"-%c\" or \"--%s\" specified multiple times", opt->val, opt->name);
      repeated = true;
    }
  }
  if (repeated) return FAIL;

  const unsigned mask = option_mask(counts);
  bool allowed = false;
  for (unsigned allowed_mask : kAllowedMasks) allowed = allowed || mask == allowed_mask;
  if (!allowed) {
    trv_print_error("mutually exclusive options used");
    print_usage();
    return FAIL;
  }

  int status = SUCCEED;
  // What getopt_long left from optind on is not an option. Each such word is reported before
  // failing.
  for (int i = optind; i < argc; ++i) {
    trv_print_error("invalid parameter \"%s\"", argv[i]);
    status = FAIL;
  }
  return status;
}

}  // namespace

int read_options(int argc, char** argv, run_request& request) {
  int counts[256] = {};
  int ch;

  while ((ch = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    counts[static_cast<unsigned char>(ch)]++;
    switch (ch) {
      case 'c':
        // The first path is kept; a second -c only raises the count, which check_options then
        // refuses.
        if (counts['c'] == 1) config_file = optarg;
        break;
      case 'f': request.flags |= RUN_FLAG_FOREGROUND; break;
      case 'h': request.mode = MODE_HELP; return SUCCEED;
      case 'V': request.mode = MODE_VERSION; return SUCCEED;
      case 'p':
        if (request.mode == MODE_RUN) request.mode = MODE_PRINT;
        break;
      case 't':
        // The first of -p and -t fixes the mode. Giving both is caught later by the mask, 64 + 32
        // = 96.
        if (request.mode == MODE_RUN) {
          request.mode = MODE_TEST;
          test_item_key = optarg;
        }
        break;
      case 'i': request.mode = MODE_INSTALL; break;
      case 'd': request.mode = MODE_UNINSTALL; break;
      case 's': request.mode = MODE_START; break;
      case 'x': request.mode = MODE_STOP; break;
      case 'm': request.flags |= RUN_FLAG_MULTIPLE; break;
      // getopt_long returns '?' for an unknown option or a missing argument. This still counts as
      // SUCCEED, so the caller must act on the mode and not on the status alone.
      default: request.mode = MODE_USAGE; return SUCCEED;
    }
  }

  if (check_options(argc, argv, request, counts) != SUCCEED) {
    test_item_key.clear();
    config_file.clear();
    return FAIL;
  }

  // The default is used only when -c was not given at all; an explicitly empty path stays empty.
  if (config_file.empty() && counts['c'] == 0) config_file = default_config_file();
  return SUCCEED;
}

void print_usage() {
  constexpr size_t kLineWidth = 79;

  printf("usage:\n");
  const char* name = trv_program_name();
  for (const agent_usage_form& form : agent_usage_forms()) {
    printf("  %s", name);
    size_t column = strlen(name) + 2;
    for (const char* word : form) {
      const size_t length = strlen(word);
      // The space before the word takes one more column. At column 15 a word of 63 fits and fills
      // the line to 79, while one of 64 goes to the next line.
      if (column + length >= kLineWidth) {
        printf("\n%-15s %s", "", word);
        // The padding of 15 and one space put the word after column 16.
        column = length + 16;
      } else {
        printf(" %s", word);
        column += length + 1;
      }
    }
    printf("\n");
  }
}

void print_help() {
  print_usage();
  printf("\n");
  for (const std::string& line : agent_help_lines()) printf("%s\n", line.c_str());
  printf("\n");
  printf("Report bugs to the Tarvos team at <bugs@tarvos.local>.\n");
  printf("Tarvos home page: <https://tarvos.local/>\n");
}

void print_version() {
  trv_print_version(version_program_description());
}
