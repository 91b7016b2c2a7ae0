#include "get_options.h"

#include <getopt.h>

#include <cstdio>

#include "get_texts.h"
#include "trv/common.h"
#include "trv/option_checks.h"
#include "trv/port_text.h"

namespace {

// Long-only options are told apart by the values 1 to 9.
constexpr int OPT_TLS_CONNECT = 1;
constexpr int OPT_TLS_CA_FILE = 2;
constexpr int OPT_TLS_CRL_FILE = 3;
constexpr int OPT_TLS_AGENT_CERT_ISSUER = 4;
constexpr int OPT_TLS_AGENT_CERT_SUBJECT = 5;
constexpr int OPT_TLS_CERT_FILE = 6;
constexpr int OPT_TLS_KEY_FILE = 7;
constexpr int OPT_TLS_PSK_IDENTITY = 8;
constexpr int OPT_TLS_PSK_FILE = 9;

const struct option kLongOptions[] = {
    {"host", required_argument, nullptr, 's'},
    {"port", required_argument, nullptr, 'p'},
    {"key", required_argument, nullptr, 'k'},
    {"source-address", required_argument, nullptr, 'I'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"tls-connect", required_argument, nullptr, OPT_TLS_CONNECT},
    {"tls-ca-file", required_argument, nullptr, OPT_TLS_CA_FILE},
    {"tls-crl-file", required_argument, nullptr, OPT_TLS_CRL_FILE},
    {"tls-agent-cert-issuer", required_argument, nullptr, OPT_TLS_AGENT_CERT_ISSUER},
    {"tls-agent-cert-subject", required_argument, nullptr, OPT_TLS_AGENT_CERT_SUBJECT},
    {"tls-cert-file", required_argument, nullptr, OPT_TLS_CERT_FILE},
    {"tls-key-file", required_argument, nullptr, OPT_TLS_KEY_FILE},
    {"tls-psk-identity", required_argument, nullptr, OPT_TLS_PSK_IDENTITY},
    {"tls-psk-file", required_argument, nullptr, OPT_TLS_PSK_FILE},
    {nullptr, 0, nullptr, 0},
};
constexpr const char* kShortOptions = "s:p:k:I:hV";

int check_remaining_arguments(int argc, char** argv) {
  if (optind >= argc) return SUCCEED;
  for (int i = optind; i < argc; ++i) trv_print_error("invalid parameter \"%s\"", argv[i]);
  printf("Try '%s --help' for more information.\n", trv_program_name());
  return FAIL;
}

}  // namespace

bool get_settings::has_tls_option() const {
  return tls_connect || tls_ca_file || tls_crl_file || tls_agent_cert_issuer || tls_agent_cert_subject ||
         tls_cert_file || tls_key_file || tls_psk_identity || tls_psk_file;
}

int read_get_options(int argc, char** argv, get_settings& settings, get_command& command) {
  int counts[256] = {};
  int ch;

  command = get_command::query;
  while ((ch = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    counts[static_cast<unsigned char>(ch)]++;
    switch (ch) {
      case 's': trv_keep_first(settings.host, optarg); break;
      case 'p': settings.port = trv_port_low_bits(optarg); break;
      case 'k': trv_keep_first(settings.key, optarg); break;
      case 'I': trv_keep_first(settings.source_ip, optarg); break;
      case 'h': command = get_command::help; return SUCCEED;
      case 'V': command = get_command::version; return SUCCEED;
      case OPT_TLS_CONNECT: settings.tls_connect = optarg; break;
      case OPT_TLS_CA_FILE: settings.tls_ca_file = optarg; break;
      case OPT_TLS_CRL_FILE: settings.tls_crl_file = optarg; break;
      case OPT_TLS_AGENT_CERT_ISSUER: settings.tls_agent_cert_issuer = optarg; break;
      case OPT_TLS_AGENT_CERT_SUBJECT: settings.tls_agent_cert_subject = optarg; break;
      case OPT_TLS_CERT_FILE: settings.tls_cert_file = optarg; break;
      case OPT_TLS_KEY_FILE: settings.tls_key_file = optarg; break;
      case OPT_TLS_PSK_IDENTITY: settings.tls_psk_identity = optarg; break;
      case OPT_TLS_PSK_FILE: settings.tls_psk_file = optarg; break;
      default: command = get_command::usage; return SUCCEED;
    }
  }

  if (argc <= 1 || !settings.host || !settings.key) {
    print_get_usage();
    return FAIL;
  }
  if (trv_report_repeated_options(kLongOptions, counts, OPT_TLS_PSK_FILE, 0) != SUCCEED) return FAIL;
  return check_remaining_arguments(argc, argv);
}
