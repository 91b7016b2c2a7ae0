#include "sender_options.h"

#include <getopt.h>

#include <cstdio>

#include "sender_texts.h"
#include "trv/common.h"
#include "trv/option_checks.h"
#include "trv/port_text.h"

namespace {

// Long-only options are told apart by the values 1 to 9.
constexpr int OPT_TLS_CONNECT = 1;
constexpr int OPT_TLS_CA_FILE = 2;
constexpr int OPT_TLS_CRL_FILE = 3;
constexpr int OPT_TLS_SERVER_CERT_ISSUER = 4;
constexpr int OPT_TLS_SERVER_CERT_SUBJECT = 5;
constexpr int OPT_TLS_CERT_FILE = 6;
constexpr int OPT_TLS_KEY_FILE = 7;
constexpr int OPT_TLS_PSK_IDENTITY = 8;
constexpr int OPT_TLS_PSK_FILE = 9;

const struct option kLongOptions[] = {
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
    {"tls-connect", required_argument, nullptr, OPT_TLS_CONNECT},
    {"tls-ca-file", required_argument, nullptr, OPT_TLS_CA_FILE},
    {"tls-crl-file", required_argument, nullptr, OPT_TLS_CRL_FILE},
    {"tls-server-cert-issuer", required_argument, nullptr, OPT_TLS_SERVER_CERT_ISSUER},
    {"tls-server-cert-subject", required_argument, nullptr, OPT_TLS_SERVER_CERT_SUBJECT},
    {"tls-cert-file", required_argument, nullptr, OPT_TLS_CERT_FILE},
    {"tls-key-file", required_argument, nullptr, OPT_TLS_KEY_FILE},
    {"tls-psk-identity", required_argument, nullptr, OPT_TLS_PSK_IDENTITY},
    {"tls-psk-file", required_argument, nullptr, OPT_TLS_PSK_FILE},
    {nullptr, 0, nullptr, 0},
};
constexpr const char* kShortOptions = "c:I:z:p:s:k:o:Ti:rvhV";

// The four allowed forms of the options -c -z -s -k -o -i -T -r -p -I.
bool combination_allowed(const int* counts) {
  const bool c = counts['c'] > 0, z = counts['z'] > 0, s = counts['s'] > 0, k = counts['k'] > 0;
  const bool o = counts['o'] > 0, i = counts['i'] > 0, t = counts['T'] > 0, r = counts['r'] > 0;
  if (!c && i) return z && !k && !o;
  if (!c && !i) return z && s && k && o && !t && !r;
  if (c && i) return !k && !o;
  return k && o && !t && !r;
}

}  // namespace

bool sender_settings::has_tls_setting() const {
  return tls_connect || tls_ca_file || tls_crl_file || tls_server_cert_issuer || tls_server_cert_subject ||
         tls_cert_file || tls_key_file || tls_psk_identity || tls_psk_file;
}

int read_sender_options(int argc, char** argv, sender_settings& settings, sender_command& command) {
  int counts[256] = {};
  int ch;

  command = sender_command::send;
  while ((ch = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    counts[static_cast<unsigned char>(ch)]++;
    switch (ch) {
      case 'c': trv_keep_first(settings.config_file, optarg); break;
      case 'z': trv_keep_first(settings.server, optarg); break;
      case 'p':
        settings.port = trv_port_low_bits(optarg);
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
      case 'h': command = sender_command::help; return SUCCEED;
      case 'V': command = sender_command::version; return SUCCEED;
      case OPT_TLS_CONNECT: settings.tls_connect = optarg; break;
      case OPT_TLS_CA_FILE: settings.tls_ca_file = optarg; break;
      case OPT_TLS_CRL_FILE: settings.tls_crl_file = optarg; break;
      case OPT_TLS_SERVER_CERT_ISSUER: settings.tls_server_cert_issuer = optarg; break;
      case OPT_TLS_SERVER_CERT_SUBJECT: settings.tls_server_cert_subject = optarg; break;
      case OPT_TLS_CERT_FILE: settings.tls_cert_file = optarg; break;
      case OPT_TLS_KEY_FILE: settings.tls_key_file = optarg; break;
      case OPT_TLS_PSK_IDENTITY: settings.tls_psk_identity = optarg; break;
      case OPT_TLS_PSK_FILE: settings.tls_psk_file = optarg; break;
      default: command = sender_command::usage; return SUCCEED;
    }
  }
  settings.verbosity = counts['v'] == 0 ? 1 : counts['v'] == 1 ? 3 : 4;

  if (trv_report_repeated_options(kLongOptions, counts, OPT_TLS_PSK_FILE, 'v') != SUCCEED) return FAIL;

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
