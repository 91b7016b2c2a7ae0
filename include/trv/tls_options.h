// The TLS settings as the programs declare them: one table gives the configuration
// rows, the command line options of the sender and the get program, their help lines
// and usage words, and the names messages use; one routine hands what a program read
// to the TLS layer.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "trv/conf.h"
#include "trv/tls.h"

struct option;

// The ten settings as a program read them.
struct trv_tls_values {
  std::array<std::optional<std::string>, TRV_TLS_SETTING_COUNT> values;

  std::optional<std::string>& operator[](trv_tls_setting s) { return values[static_cast<size_t>(s)]; }
  const std::optional<std::string>& operator[](trv_tls_setting s) const { return values[static_cast<size_t>(s)]; }
};

// Who the client programs connect to: it names the certificate issuer and subject
// options ("--tls-agent-cert-issuer" for the get program, "--tls-server-cert-issuer"
// for the sender) and the help of "--tls-connect".
enum class trv_tls_peer { agent, server };

// The getopt values of the nine client options, which have no letter.
constexpr int TRV_TLS_OPTION_FIRST = 1;
constexpr int TRV_TLS_OPTION_LAST = 9;

// True when any of the settings was given.
bool trv_tls_any_value(const trv_tls_values& values);

// Appends the configuration rows (CFG_STRING, optional; TLSAccept a CFG_STRING_LIST,
// only with `with_accept`) that read into `values`.
void trv_tls_append_config_rows(std::vector<cfg_parameter>& rows, trv_tls_values& values, bool with_accept);

// Appends the getopt entries of the nine client options.
void trv_tls_append_options(trv_tls_peer peer, std::vector<struct option>& options);
// Keeps the argument of a client option (the last one given wins); false when
// `value` is not the getopt value of one.
bool trv_tls_take_option(int value, const char* argument, trv_tls_values& values);

// The help lines of the client options, from "TLS connection options:" to the blank
// line after the last one.
const std::vector<const char*>& trv_tls_help_lines(trv_tls_peer peer);
// The usage words of a TLS form: TRV_CONN_TLS_CERT or TRV_CONN_TLS_PSK.
const std::vector<const char*>& trv_tls_usage_words(trv_tls_peer peer, int connect_attr);

// Hands the settings a program read to the TLS layer (trv_tls_config()); the
// directions the agent uses are set by the agent itself.
void trv_tls_fill_settings(const trv_tls_values& values);
