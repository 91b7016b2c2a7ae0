/*
 * Turns the command line into settings and a command, and rejects combinations that make no sense
 * together. One pass over the options stores their values and counts each option; the checks after
 * it work from those counts. Help, version and unknown options leave during the pass with SUCCEED
 * and a command for the caller to act on, so the later checks do not apply to them.
 */
#include "sender_options.h"

#include <getopt.h>

#include <cstdio>
#include <vector>

#include "sender_texts.h"
#include "trv/common.h"
#include "trv/option_checks.h"
#include "trv/port_text.h"

namespace {

// The TLS options come after these, with the values TRV_TLS_OPTION_FIRST to
// TRV_TLS_OPTION_LAST.
std::vector<struct option> long_options() {
  std::vector<struct option> options = {
      {"config", required_argument, nullptr, 'c'},
      {"tarvos-server", required_argument, nullptr, 'z'},
      {"port", required_argument, nullptr, 'p'},
      {"host", required_argument, nullptr, 's'},
      {"source-address", required_argument, nullptr, 'I'},
      {"key", required_argument, nullptr, 'k'},
      {"value", required_argument, nullptr, 'o'},
      {"input-file", required_argument, nullptr, 'i'},
      {"with-timestamps", no_argument, nullptr, 'T'},
      {"real-time", no_argument, nullptr, 'r'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
  };
  trv_tls_append_options(trv_tls_peer::server, options);
  // getopt_long stops at an all-zero entry, so this one has to stay last, after the TLS options.
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}
// A colon marks an option that takes a value. This list and the long options above must agree on
// the letters and on which of them take one.
constexpr const char* kShortOptions = "c:I:z:p:s:k:o:Ti:rvhV";

// The four allowed forms of the options -c -z -s -k -o -i -T -r -p -I.
bool combination_allowed(const int* counts) {
  const bool c = counts['c'] > 0, z = counts['z'] > 0, s = counts['s'] > 0, k = counts['k'] > 0;
  const bool o = counts['o'] > 0, i = counts['i'] > 0, t = counts['T'] > 0, r = counts['r'] > 0;
  // With an input file, -k and -o are barred because each line brings its own key and value.
  // Without one, both are required and -T and -r are barred. So "-z srv -i data.txt -T" passes,
  // and adding "-k key" makes it fail. The options -p and -I do not affect the outcome.
  if (!c && i) return z && !k && !o;
  if (!c && !i) return z && s && k && o && !t && !r;
  if (c && i) return !k && !o;
  return k && o && !t && !r;
}

}  // namespace

bool sender_settings::has_tls_setting() const { return trv_tls_any_value(tls); }

int read_sender_options(int argc, char** argv, sender_settings& settings, sender_command& command) {
  const std::vector<struct option> options = long_options();
  int counts[256] = {};
  int ch;

  command = sender_command::send;
  while ((ch = getopt_long(argc, argv, kShortOptions, options.data(), nullptr)) != -1) {
    counts[static_cast<unsigned char>(ch)]++;
    switch (ch) {
      case 'c': trv_keep_first(settings.config_file, optarg); break;
      case 'z': trv_keep_first(settings.server, optarg); break;
      case 'p':
        settings.port = trv_port_low_bits(optarg);
        // Recorded apart from the port itself, so that a port in the configuration file cannot
        // replace one from the command line.
        settings.port_given = true;
        break;
      case 's': trv_keep_first(settings.host, optarg); break;
      case 'I': trv_keep_first(settings.source_ip, optarg); break;
      case 'k': trv_keep_first(settings.key, optarg); break;
      case 'o': trv_keep_first(settings.value, optarg); break;
      case 'i': trv_keep_first(settings.input_file, optarg); break;
      case 'T': settings.with_timestamps = true; break;
      case 'r': settings.real_time = true; break;
      case 'v': break;
      // Returns at once, so help is shown even if required options are missing or later arguments
      // are wrong.
      case 'h': command = sender_command::help; return SUCCEED;
      case 'V': command = sender_command::version; return SUCCEED;
      default:
        // Whatever the cases above do not know is offered to the TLS options; what they refuse,
        // such as the '?' of an unknown option, leads to the usage text.
        if (trv_tls_take_option(ch, optarg, settings.tls)) break;
        command = sender_command::usage;
        return SUCCEED;
    }
  }
  // No -v gives level 1, one gives 3, and two or more give 4.
  settings.verbosity = counts['v'] == 0 ? 1 : counts['v'] == 1 ? 3 : 4;

  // The 'v' is exempt, since repeating it is how the level is raised.
  if (trv_report_repeated_options(options.data(), counts, TRV_TLS_OPTION_LAST, 'v') != SUCCEED) return FAIL;

  // Tested before the combinations, which would also refuse this case but with a less specific
  // message.
  if (counts['c'] == 0 && counts['z'] == 0) {
    trv_print_error("either '-c' or '-z' option must be specified");
    print_sender_usage();
    printf("Try '%s --help' for more information.\n", trv_program_name());
    return FAIL;
  }
  if (!combination_allowed(counts)) {
    trv_print_error("too few or mutually exclusive options used");
    print_sender_usage();
    return FAIL;
  }

  if (optind < argc) {
    for (int i = optind; i < argc; ++i) trv_print_error("invalid parameter \"%s\"", argv[i]);
    return FAIL;
  }
  return SUCCEED;
}
