// The agent's process-wide settings: written once during start-up, read-only after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trv/tls_options.h"

// One server of active checks, in configuration order.
struct active_server {
  std::string host;
  uint16_t port = 0;
};

struct agent_settings {
  // Text parameters; std::nullopt when the configuration does not set them.
  std::optional<std::string> server;              // Server (comma-separated list)
  std::optional<std::string> server_active;       // ServerActive (comma-separated list)
  std::optional<std::string> hostname;            // Hostname
  std::optional<std::string> hostname_item;       // HostnameItem
  std::optional<std::string> host_metadata;       // HostMetadata
  std::optional<std::string> host_metadata_item;  // HostMetadataItem
  std::optional<std::string> log_type_text;       // LogType
  std::optional<std::string> log_file;            // LogFile
  std::optional<std::string> listen_ip;           // ListenIP (comma-separated list)
  std::optional<std::string> source_ip;           // SourceIP
  std::optional<std::string> syslog_facility;     // SyslogFacility (accepted, not used)
  trv_tls_values tls;                             // TLSConnect ... TLSPSKFile
  std::optional<std::string> persistent_buffer_file;  // PersistentBufferFile
  std::optional<std::string> metrics_listen;         // MetricsListen (comma-separated IP:port list)
  std::optional<std::string> metrics_allowed_peers;  // MetricsAllowedPeers (comma-separated list)
  std::optional<std::string> metrics_tls_cert_file;  // MetricsTLSCertFile
  std::optional<std::string> metrics_tls_key_file;   // MetricsTLSKeyFile

  // Numeric parameters with their defaults.
  int buffer_size = 100;               // BufferSize
  int buffer_send = 5;                 // BufferSend, seconds
  int log_file_size = 1;               // LogFileSize, megabytes
  int timeout = 3;                     // Timeout, seconds
  int listen_port = 10050;             // ListenPort
  int debug_level = 3;                 // DebugLevel
  int start_agents = 3;                // StartAgents
  int refresh_active_checks = 120;     // RefreshActiveChecks, seconds
  int max_lines_per_second = 20;       // MaxLinesPerSecond
  int enable_remote_commands = 0;      // EnableRemoteCommands
  int log_remote_commands = 0;         // LogRemoteCommands
  int unsafe_user_parameters = 0;      // UnsafeUserParameters
  int enable_persistent_buffer = 0;    // EnablePersistentBuffer
  int persistent_buffer_period = 3600; // PersistentBufferPeriod, seconds
  int metrics_default_set = 1;         // MetricsDefaultSet

  // Derived values.
  int log_type = 0;                          // LOGTO_* code of LogType; 0 when invalid
  std::vector<active_server> active_servers;  // parsed ServerActive
};

// The single settings record of the process.
agent_settings& trv_settings();
