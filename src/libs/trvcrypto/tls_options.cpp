// The table of the ten TLS settings: their configuration names, the options of the
// client programs, the help and usage texts, and the names the messages use.
#include "trv/tls_options.h"

#include <getopt.h>

#include <string>

#include "trv/common.h"

namespace {

using S = trv_tls_setting;

// Where an option appears in the usage forms.
enum class usage_place {
  none,
  cert,           // a word of the certificate form
  cert_optional,  // a bracketed word of the certificate form
  psk,            // a word of the pre-shared key form
};

// "{peer}" stands for the peer word, "{target}" for what "--tls-connect" connects to.
struct tls_option_row {
  S setting;
  const char* config_name;
  const char* option_name;  // without the dashes
  const char* argument;     // the placeholder of the option's argument
  usage_place usage;
  std::vector<const char*> help;  // the help lines, the first naming the option
};

const std::vector<tls_option_row>& rows() {
  static const std::vector<tls_option_row> table = {
      {S::connect, "TLSConnect", "tls-connect", "value", usage_place::none,
       {"  --tls-connect value        How to connect to {target}. Values:",
        "                               unencrypted - connect without encryption",
        "                                             (default)",
        "                               psk         - connect using TLS and a pre-shared",
        "                                             key",
        "                               cert        - connect using TLS and a",
        "                                             certificate"}},
      {S::accept, "TLSAccept", "tls-accept", nullptr, usage_place::none, {}},
      {S::ca_file, "TLSCAFile", "tls-ca-file", "CA-file", usage_place::cert,
       {"  --tls-ca-file CA-file      Full pathname of a file containing the top-level",
        "                             CA(s) certificates for peer certificate",
        "                             verification"}},
      {S::crl_file, "TLSCRLFile", "tls-crl-file", "CRL-file", usage_place::cert_optional,
       {"  --tls-crl-file CRL-file    Full pathname of a file containing revoked",
        "                             certificates"}},
      {S::server_cert_issuer, "TLSServerCertIssuer", "tls-{peer}-cert-issuer", "cert-issuer",
       usage_place::cert_optional, {"  --tls-{peer}-cert-issuer cert-issuer   Allowed {peer} certificate issuer"}},
      {S::server_cert_subject, "TLSServerCertSubject", "tls-{peer}-cert-subject", "cert-subject",
       usage_place::cert_optional, {"  --tls-{peer}-cert-subject cert-subject   Allowed {peer} certificate subject"}},
      {S::cert_file, "TLSCertFile", "tls-cert-file", "cert-file", usage_place::cert,
       {"  --tls-cert-file cert-file  Full pathname of a file containing the certificate",
        "                             or certificate chain"}},
      {S::key_file, "TLSKeyFile", "tls-key-file", "key-file", usage_place::cert,
       {"  --tls-key-file key-file    Full pathname of a file containing the private key"}},
      {S::psk_identity, "TLSPSKIdentity", "tls-psk-identity", "PSK-identity", usage_place::psk,
       {"  --tls-psk-identity PSK-identity   Unique, case sensitive string used to",
        "                             identify the pre-shared key"}},
      {S::psk_file, "TLSPSKFile", "tls-psk-file", "PSK-file", usage_place::psk,
       {"  --tls-psk-file PSK-file    Full pathname of a file containing the pre-shared",
        "                             key"}},
  };
  return table;
}

// The client options are every setting but TLSAccept, numbered from
// TRV_TLS_OPTION_FIRST in table order.
bool is_client_option(const tls_option_row& row) { return row.setting != S::accept; }

std::string replace_all(std::string text, const std::string& token, const std::string& by) {
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + by.size())) {
    text.replace(at, token.size(), by);
  }
  return text;
}

// The texts of one peer, made once: the option names, help lines and usage words
// with the peer put in.
struct peer_texts {
  std::vector<std::string> option_names;  // by setting, without the dashes
  std::vector<std::string> message_names;  // by setting, with the dashes
  std::vector<std::string> help_storage;
  std::vector<std::string> usage_storage;
  std::vector<const char*> help;
  std::vector<const char*> cert_usage;
  std::vector<const char*> psk_usage;
};

std::string fill_in(const char* text, trv_tls_peer peer) {
  const bool agent = peer == trv_tls_peer::agent;
  std::string filled = replace_all(text, "{peer}", agent ? "agent" : "server");
  return replace_all(std::move(filled), "{target}", agent ? "agent" : "server or proxy");
}

peer_texts make_peer_texts(trv_tls_peer peer) {
  peer_texts texts;
  texts.option_names.resize(TRV_TLS_SETTING_COUNT);
  texts.message_names.resize(TRV_TLS_SETTING_COUNT);
  texts.help_storage.push_back("TLS connection options:");
  texts.usage_storage.push_back("--tls-connect cert");
  texts.usage_storage.push_back("--tls-connect psk");
  for (const tls_option_row& row : rows()) {
    const std::string name = fill_in(row.option_name, peer);
    texts.option_names[static_cast<size_t>(row.setting)] = name;
    texts.message_names[static_cast<size_t>(row.setting)] = "--" + name;
    for (const char* line : row.help) texts.help_storage.push_back(fill_in(line, peer));
    if (!row.help.empty()) texts.help_storage.emplace_back();
    if (row.usage == usage_place::cert_optional) {
      texts.usage_storage.push_back("[--" + name + " " + row.argument + "]");
    } else if (row.usage != usage_place::none) {
      texts.usage_storage.push_back("--" + name + " " + row.argument);
    }
  }
  // The pointers are taken once the strings no longer move.
  for (const std::string& line : texts.help_storage) texts.help.push_back(line.c_str());
  size_t word = 0;
  texts.cert_usage.push_back(texts.usage_storage[word++].c_str());
  texts.psk_usage.push_back(texts.usage_storage[word++].c_str());
  for (const tls_option_row& row : rows()) {
    if (row.usage == usage_place::none) continue;
    (row.usage == usage_place::psk ? texts.psk_usage : texts.cert_usage).push_back(texts.usage_storage[word++].c_str());
  }
  return texts;
}

const peer_texts& texts_of(trv_tls_peer peer) {
  static const peer_texts agent = make_peer_texts(trv_tls_peer::agent);
  static const peer_texts server = make_peer_texts(trv_tls_peer::server);
  return peer == trv_tls_peer::agent ? agent : server;
}

}  // namespace

bool trv_tls_any_value(const trv_tls_values& values) {
  for (const std::optional<std::string>& value : values.values) {
    if (value) return true;
  }
  return false;
}

void trv_tls_append_config_rows(std::vector<cfg_parameter>& table, trv_tls_values& values, bool with_accept) {
  for (const tls_option_row& row : rows()) {
    const bool accept = row.setting == S::accept;
    if (accept && !with_accept) continue;
    table.push_back({row.config_name, &values[row.setting],
                     accept ? CFG_STRING_LIST : CFG_STRING, CONF_OPTIONAL, 0, 0});
  }
}

void trv_tls_append_options(trv_tls_peer peer, std::vector<struct option>& options) {
  const peer_texts& texts = texts_of(peer);
  int value = TRV_TLS_OPTION_FIRST;
  for (const tls_option_row& row : rows()) {
    if (!is_client_option(row)) continue;
    options.push_back({texts.option_names[static_cast<size_t>(row.setting)].c_str(), required_argument, nullptr,
                       value++});
  }
}

bool trv_tls_take_option(int value, const char* argument, trv_tls_values& values) {
  if (value < TRV_TLS_OPTION_FIRST || value > TRV_TLS_OPTION_LAST) return false;
  int number = TRV_TLS_OPTION_FIRST;
  for (const tls_option_row& row : rows()) {
    if (!is_client_option(row)) continue;
    if (number++ == value) {
      values[row.setting] = argument;
      return true;
    }
  }
  return false;
}

const std::vector<const char*>& trv_tls_help_lines(trv_tls_peer peer) { return texts_of(peer).help; }

const std::vector<const char*>& trv_tls_usage_words(trv_tls_peer peer, int connect_attr) {
  const peer_texts& texts = texts_of(peer);
  return connect_attr == TRV_CONN_TLS_PSK ? texts.psk_usage : texts.cert_usage;
}

void trv_tls_fill_settings(const trv_tls_values& values) {
  trv_tls_settings& settings = trv_tls_config();
  for (size_t i = 0; i < values.values.size(); ++i) settings.values[i] = values.values[i];
}

const char* trv_tls_setting_name(int form, trv_tls_setting setting) {
  const size_t index = static_cast<size_t>(setting);
  if (form == 0) return rows()[index].config_name;
  // The get program names the issuer and subject after the agent it connects to.
  const trv_tls_peer peer = program_role == PROGRAM_ROLE_GET ? trv_tls_peer::agent : trv_tls_peer::server;
  return texts_of(peer).message_names[index].c_str();
}
