/*
 * Parses the command line with getopt_long into a get_settings and the command to carry out. One
 * pass stores the values and counts each option; the checks for required options, repeats and
 * stray arguments follow only when that pass reaches the end.
 */
#include "get_options.h"

#include <getopt.h>

#include <cstdio>
#include <vector>

#include "get_texts.h"
#include "trv/common.h"
#include "trv/option_checks.h"
#include "trv/port_text.h"

namespace {

// The TLS options come after these, with the values TRV_TLS_OPTION_FIRST to
// TRV_TLS_OPTION_LAST.
std::vector<struct option> long_options() {
  std::vector<struct option> options = {
      {"host", required_argument, nullptr, 's'},
      {"port", required_argument, nullptr, 'p'},
      {"key", required_argument, nullptr, 'k'},
      {"source-address", required_argument, nullptr, 'I'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
  };
  trv_tls_append_options(trv_tls_peer::agent, options);
  // getopt_long stops at the all-zero entry, so this must stay last, after the TLS options.
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}
constexpr const char* kShortOptions = "s:p:k:I:hV";

int check_remaining_arguments(int argc, char** argv) {
  if (optind >= argc) return SUCCEED;
  for (int i = optind; i < argc; ++i) trv_print_error("invalid parameter \"%s\"", argv[i]);
  printf("Try '%s --help' for more information.\n", trv_program_name());
  return FAIL;
}

}  // namespace

bool get_settings::has_tls_option() const { return trv_tls_any_value(tls); }

int read_get_options(int argc, char** argv, get_settings& settings, get_command& command) {
  const std::vector<struct option> options = long_options();
  int counts[256] = {};
  int ch;

  command = get_command::query;
  while ((ch = getopt_long(argc, argv, kShortOptions, options.data(), nullptr)) != -1) {
    // Counted before the value is handled, so repeats can be reported after the loop. The cast
    // keeps the index within 0 to 255.
    counts[static_cast<unsigned char>(ch)]++;
    switch (ch) {
      case 's': trv_keep_first(settings.host, optarg); break;
      case 'p': settings.port = trv_port_low_bits(optarg); break;
      case 'k': trv_keep_first(settings.key, optarg); break;
      case 'I': trv_keep_first(settings.source_ip, optarg); break;
      // Returns at once: "-h" works without a host or key, and options after it are not read.
      case 'h': command = get_command::help; return SUCCEED;
      case 'V': command = get_command::version; return SUCCEED;
      default:
        if (trv_tls_take_option(ch, optarg, settings.tls)) break;
        // Still SUCCEED, because the caller prints the usage for this command and exits with a
        // failure status.
        command = get_command::usage;
        return SUCCEED;
    }
  }

  if (argc <= 1 || !settings.host || !settings.key) {
    print_get_usage();
    return FAIL;
  }
  if (trv_report_repeated_options(options.data(), counts, TRV_TLS_OPTION_LAST, 0) != SUCCEED) return FAIL;
  return check_remaining_arguments(argc, argv);
}
