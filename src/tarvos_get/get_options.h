// The get program's command line: what it asks for and the option checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "trv/tls_options.h"

constexpr uint16_t GET_DEFAULT_PORT = 10050;

// Everything the program works with comes from the command line.
struct get_settings {
  std::optional<std::string> host;       // -s, --host (required)
  uint16_t port = GET_DEFAULT_PORT;      // -p, --port
  std::optional<std::string> source_ip;  // -I, --source-address
  std::optional<std::string> key;        // -k, --key (required)

  trv_tls_values tls;  // --tls-connect ... --tls-psk-file

  bool has_tls_option() const;
};

enum class get_command {
  query,    // connect and ask for the key
  usage,    // unknown option or missing argument: usage, then status 1
  help,     // -h
  version,  // -V
};

// Reads the options in order. SUCCEED with the command to carry out, or FAIL after
// the problems were reported (the usage included where it belongs).
int read_get_options(int argc, char** argv, get_settings& settings, get_command& command);
