// The sender's settings and its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "trv/tls_options.h"

constexpr uint16_t SENDER_DEFAULT_PORT = 10051;
constexpr uint16_t SENDER_MIN_PORT = 1024;
constexpr uint16_t SENDER_MAX_PORT = 65535;

// Filled from the command line first, then from the configuration file where the
// command line left a setting empty.
struct sender_settings {
  std::optional<std::string> config_file;  // -c
  std::optional<std::string> server;       // -z
  uint16_t port = 0;                       // -p (0: not given)
  bool port_given = false;
  std::optional<std::string> source_ip;   // -I
  std::optional<std::string> host;        // -s
  std::optional<std::string> key;         // -k
  std::optional<std::string> value;       // -o
  std::optional<std::string> input_file;  // -i
  bool with_timestamps = false;           // -T
  bool real_time = false;                 // -r
  int verbosity = 1;                      // log level: 1 critical, 3 warning, 4 debug

  trv_tls_values tls;  // --tls-connect ... --tls-psk-file, or TLSConnect ... TLSPSKFile

  bool has_tls_setting() const;
};

enum class sender_command {
  send,     // go on with the settings
  usage,    // unknown option: usage, status 1
  help,     // -h
  version,  // -V
};

// Reads and checks the command line. FAIL after the problems were reported.
int read_sender_options(int argc, char** argv, sender_settings& settings, sender_command& command);
