/*
 * Builds the usage, help and version texts and prints them to standard output. The help starts
 * with the usage, then adds the general options, the TLS lines and the platform's examples.
 */
#include "get_texts.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/tls_options.h"
#include "trv/usage_text.h"
#include "trv/version.h"

namespace {

// Lines carry no newline; print_get_help adds it. The 10050 is typed in here, so it must change
// together with GET_DEFAULT_PORT.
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
};

}  // namespace

void print_get_usage() {
  const char* program = trv_program_name();
  std::string text = "usage:\n";
  text += trv_usage_block(program, {"-s host-name-or-IP", "[-p port-number]", "[-I IP-address]", "-k item-key"});
  // One usage block for each encrypted mode, certificate first and then PSK. The TLS words go
  // between the address options and the key, so "-k item-key" closes these forms as it does the
  // plain one.
  for (const int connect : {TRV_CONN_TLS_CERT, TRV_CONN_TLS_PSK}) {
    std::vector<const char*> words = {"-s host-name-or-IP", "[-p port-number]", "[-I IP-address]"};
    const std::vector<const char*>& tls_words = trv_tls_usage_words(trv_tls_peer::agent, connect);
    words.insert(words.end(), tls_words.begin(), tls_words.end());
    words.push_back("-k item-key");
    text += trv_usage_block(program, words);
  }
  text += trv_usage_block(program, {"-h"});
  text += trv_usage_block(program, {"-V"});
  // fputs writes the text as it is, so a percent sign in the program name is not taken for a
  // format.
  fputs(text.c_str(), stdout);
}

void print_get_help() {
  print_get_usage();
  printf("\n");
  for (const char* line : kHelpLines) printf("%s\n", line);
  for (const char* line : trv_tls_help_lines(trv_tls_peer::agent)) printf("%s\n", line);
  for (const char* line : get_help_examples()) printf("%s\n", line);
  printf("\n");
  printf("Report bugs to: <https://tarvos.local/support/>\n");
  printf("Tarvos home page: <https://tarvos.local/>\n");
  printf("Documentation: <https://tarvos.local/documentation/>\n");
}

void print_get_version() {
  trv_print_version("tarvos_get");
}
