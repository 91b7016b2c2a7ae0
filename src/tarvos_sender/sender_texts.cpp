/*
 * Prints the usage, help and version texts to standard output. The usage is built from a table of
 * four plain command forms, shown once as they are and then again with the words for certificate
 * and for pre-shared key connections inserted after the host word. Help starts with that same
 * usage and adds the option descriptions, the TLS lines and the examples.
 */
#include "sender_texts.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/tls_options.h"
#include "trv/usage_text.h"
#include "trv/version.h"

namespace {

using word_list = std::vector<const char*>;

// The four plain forms; the host word is where the TLS words go in.
const word_list kPlainForms[] = {
    {"[-v]", "-z server", "[-p port]", "[-I IP-address]", "-s host", "-k key", "-o value"},
    {"[-v]", "-z server", "[-p port]", "[-I IP-address]", "[-s host]", "[-T]", "[-r]", "-i input-file"},
    {"[-v]", "-c config-file", "[-z server]", "[-p port]", "[-I IP-address]", "[-s host]", "-k key", "-o value"},
    {"[-v]", "-c config-file", "[-z server]", "[-p port]", "[-I IP-address]", "[-s host]", "[-T]", "[-r]",
     "-i input-file"},
};
// Position of the host word in each form above, counted from 0: in the first form "-s host" is at
// 4, and in the third "[-s host]" is at 5 because "-c config-file" comes before the server. Adding
// or removing a word ahead of the host word means changing the number here too.
constexpr size_t kHostWordIndex[] = {4, 4, 5, 5};

// Returns the words of one form with the TLS words placed right after its host word. The form
// indexes both tables without a check, so it must be 0 to 3.
word_list with_tls_words(size_t form, int connect) {
  const std::vector<const char*>& tls_words = trv_tls_usage_words(trv_tls_peer::server, connect);
  // A copy, so the insertion leaves the shared table as it was for the next call.
  word_list words = kPlainForms[form];
  words.insert(words.begin() + static_cast<std::ptrdiff_t>(kHostWordIndex[form]) + 1, tls_words.begin(),
               tls_words.end());
  return words;
}

// Each entry is printed as one line, and an empty string gives a blank one; the last entry
// separates this part from the TLS lines that follow. The default port is written out in the text,
// so it has to be changed together with SENDER_DEFAULT_PORT.
constexpr const char* kHelpLines[] = {
    "Utility for sending monitoring data to Tarvos server or proxy.",
    "",
    "General options:",
    "  -c --config config-file    Absolute path to Tarvos agentd configuration file",
    "",
    "  -z --tarvos-server server  Hostname or IP address of Tarvos server or proxy",
    "                             to send data to. When used together with --config,",
    "                             overrides the first entry of \"ServerActive\"",
    "                             parameter specified in agentd configuration file",
    "",
    "  -p --port port             Specify port number of trapper process of Tarvos",
    "                             server or proxy. When used together with --config,",
    "                             overrides the port of the first entry of",
    "                             \"ServerActive\" parameter specified in agentd",
    "                             configuration file (default: 10051)",
    "",
    "  -I --source-address IP-address   Specify source IP address. When used",
    "                             together with --config, overrides \"SourceIP\"",
    "                             parameter specified in agentd configuration file",
    "",
    "  -s --host host             Specify host name the item belongs to (as",
    "                             registered in Tarvos frontend). Host IP address",
    "                             and DNS name will not work. When used together",
    "                             with --config, overrides \"Hostname\" parameter",
    "                             specified in agentd configuration file",
    "",
    "  -k --key key               Specify item key",
    "  -o --value value           Specify item value",
    "",
    "  -i --input-file input-file   Load values from input file. Specify - for",
    "                             standard input. Each line of file contains",
    "                             whitespace delimited: <host> <key> <value>.",
    "                             Specify - in <host> to use hostname from",
    "                             configuration file or --host argument",
    "",
    "  -T --with-timestamps       Each line of file contains whitespace delimited:",
    "                             <host> <key> <timestamp> <value>. This can be used",
    "                             with --input-file option. Timestamp should be",
    "                             specified in Unix timestamp format",
    "",
    "  -r --real-time             Send metrics one by one as soon as they are",
    "                             received. This can be used when reading from",
    "                             standard input",
    "",
    "  -v --verbose               Verbose mode, -vv for more details",
    "",
    "  -h --help                  Display this help message",
    "  -V --version               Display version number",
    "",
};

}  // namespace

// Collects 14 blocks in one string and writes it at once: four plain forms, four with certificate
// words, four with pre-shared key words, then -h and -V. The loops count to a fixed 4, so a new
// form needs these limits and the host index table extended as well.
void print_sender_usage() {
  const char* program = trv_program_name();
  std::string text = "usage:\n";
  for (size_t form = 0; form < 4; ++form) text += trv_usage_block(program, kPlainForms[form]);
  for (size_t form = 0; form < 4; ++form) {
    word_list words = with_tls_words(form, TRV_CONN_TLS_CERT);
    if (form == 2) {
      // This form is written with the configuration and server words as one.
      words[1] = "-c config-file [-z server]";
      // The word at index 1 now includes the server, so the separate "[-z server]" at index 2 is
      // dropped to avoid showing it twice. This must happen after the TLS words are inserted,
      // because the host index counts positions in the uncut form; removing a word earlier would
      // put them one place too far right.
      words.erase(words.begin() + 2);
    }
    text += trv_usage_block(program, words);
  }
  // Here the third form keeps its configuration and server words apart, unlike in the certificate
  // loop above.
  for (size_t form = 0; form < 4; ++form) text += trv_usage_block(program, with_tls_words(form, TRV_CONN_TLS_PSK));
  text += trv_usage_block(program, {"-h"});
  text += trv_usage_block(program, {"-V"});
  fputs(text.c_str(), stdout);
}

void print_sender_help() {
  print_sender_usage();
  printf("\n");
  // The lines are passed as arguments and not as the format, so a percent sign in a help text
  // would be printed as it stands.
  for (const char* line : kHelpLines) printf("%s\n", line);
  for (const char* line : trv_tls_help_lines(trv_tls_peer::server)) printf("%s\n", line);
  for (const char* line : sender_help_examples()) printf("%s\n", line);
  printf("\n");
  printf("Report bugs to: <https://tarvos.local/support/>\n");
  printf("Tarvos home page: <https://tarvos.local/>\n");
  printf("Documentation: <https://tarvos.local/documentation/>\n");
}

void print_sender_version() { trv_print_version("tarvos_sender"); }
