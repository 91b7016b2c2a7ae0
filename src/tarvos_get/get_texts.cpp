#include "get_texts.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "trv/common.h"
#include "trv/usage_text.h"
#include "trv/version.h"

namespace {

constexpr const char* kHelpLines[] = {
    "Get data from Tarvos agent.",
    "",
    "General options:",
    "  -s --host host-name-or-IP  Specify host name or IP address of a host",
    "  -p --port port-number      Specify port number of agent running on the host",
    "                             (default: 10050)",
    "  -I --source-address IP-address   Specify source IP address",
    "",
    "  -k --key item-key          Specify key of the item to retrieve value for",
    "",
    "  -h --help                  Display this help message",
    "  -V --version               Display version number",
    "",
    "TLS connection options:",
    "  --tls-connect value        How to connect to agent. Values:",
    "                               unencrypted - connect without encryption",
    "                                             (default)",
    "                               psk         - connect using TLS and a pre-shared",
    "                                             key",
    "                               cert        - connect using TLS and a",
    "                                             certificate",
    "",
    "  --tls-ca-file CA-file      Full pathname of a file containing the top-level",
    "                             CA(s) certificates for peer certificate",
    "                             verification",
    "",
    "  --tls-crl-file CRL-file    Full pathname of a file containing revoked",
    "                             certificates",
    "",
    "  --tls-agent-cert-issuer cert-issuer   Allowed agent certificate issuer",
    "",
    "  --tls-agent-cert-subject cert-subject   Allowed agent certificate subject",
    "",
    "  --tls-cert-file cert-file  Full pathname of a file containing the certificate",
    "                             or certificate chain",
    "",
    "  --tls-key-file key-file    Full pathname of a file containing the private key",
    "",
    "  --tls-psk-identity PSK-identity   Unique, case sensitive string used to",
    "                             identify the pre-shared key",
    "",
    "  --tls-psk-file PSK-file    Full pathname of a file containing the pre-shared",
    "                             key",
    "",
};

}  // namespace

void print_get_usage() {
  const char* program = trv_program_name();
  std::string text = "usage:\n";
  text += trv_usage_block(program, {"-s host-name-or-IP", "[-p port-number]", "[-I IP-address]", "-k item-key"});
  text += trv_usage_block(program, {"-s host-name-or-IP", "[-p port-number]", "[-I IP-address]", "--tls-connect cert",
                                "--tls-ca-file CA-file", "[--tls-crl-file CRL-file]",
                                "[--tls-agent-cert-issuer cert-issuer]", "[--tls-agent-cert-subject cert-subject]",
                                "--tls-cert-file cert-file", "--tls-key-file key-file", "-k item-key"});
  text += trv_usage_block(program, {"-s host-name-or-IP", "[-p port-number]", "[-I IP-address]", "--tls-connect psk",
                                "--tls-psk-identity PSK-identity", "--tls-psk-file PSK-file", "-k item-key"});
  text += trv_usage_block(program, {"-h"});
  text += trv_usage_block(program, {"-V"});
  fputs(text.c_str(), stdout);
}

void print_get_help() {
  print_get_usage();
  printf("\n");
  for (const char* line : kHelpLines) printf("%s\n", line);
  for (const char* line : get_help_examples()) printf("%s\n", line);
  printf("\n");
  printf("Report bugs to: <https://tarvos.local/support/>\n");
  printf("Tarvos home page: <https://tarvos.local/>\n");
  printf("Documentation: <https://tarvos.local/documentation/>\n");
}

void print_get_version() {
  trv_print_version("tarvos_get");
}
