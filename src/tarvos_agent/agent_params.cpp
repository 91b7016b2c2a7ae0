/*
 * Connects each parameter name to the variable that receives its value, with its type and accepted
 * range. The table stores plain addresses: single values go straight into the settings, while the
 * repeatable Alias, UserParameter, PerfCounter and MetricsItem go into line lists for later use.
 * Both objects must therefore outlive the table and stay where they are while the file is read.
 */
#include "agent_params.h"

// Created on the first call and then shared by every caller, so the lists filled by load_config
// are the ones that the later load functions read.
config_lines& agent_config_lines() {
  static config_lines lines;
  return lines;
}

// Some limits matter to other code. BufferSize starts at 2 because run_active_checks allows
// BufferSize / 2 persistent values: 2 gives a limit of 1, whereas 1 would give 0 and no pass would
// ever start. A value in range can still be refused later: StartAgents 64 plus the collector makes
// 65 threads, over the 64 that agent_run accepts.
std::vector<cfg_parameter> agent_parameter_table(agent_settings& s, config_lines& lines) {
  // name, variable, type, mandatory, min, max (inclusive; 0 = no upper limit)
  std::vector<cfg_parameter> table = {
      {"Server", &s.server, CFG_STRING_LIST, CONF_OPTIONAL, 0, 0},
      {"ServerActive", &s.server_active, CFG_STRING_LIST, CONF_OPTIONAL, 0, 0},
      {"Hostname", &s.hostname, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"HostnameItem", &s.hostname_item, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"HostMetadata", &s.host_metadata, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"HostMetadataItem", &s.host_metadata_item, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"BufferSize", &s.buffer_size, CFG_INT, CONF_OPTIONAL, 2, 65535},
      {"BufferSend", &s.buffer_send, CFG_INT, CONF_OPTIONAL, 1, 3600},
      {"LogType", &s.log_type_text, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"LogFile", &s.log_file, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"LogFileSize", &s.log_file_size, CFG_INT, CONF_OPTIONAL, 0, 1024},
      {"Timeout", &s.timeout, CFG_INT, CONF_OPTIONAL, 1, 30},
      {"ListenPort", &s.listen_port, CFG_INT, CONF_OPTIONAL, 1024, 32767},
      {"ListenIP", &s.listen_ip, CFG_STRING_LIST, CONF_OPTIONAL, 0, 0},
      {"SourceIP", &s.source_ip, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"DebugLevel", &s.debug_level, CFG_INT, CONF_OPTIONAL, 0, 5},
      {"StartAgents", &s.start_agents, CFG_INT, CONF_OPTIONAL, 0, 100},
      {"RefreshActiveChecks", &s.refresh_active_checks, CFG_INT, CONF_OPTIONAL, 60, 3600},
      {"MaxLinesPerSecond", &s.max_lines_per_second, CFG_INT, CONF_OPTIONAL, 1, 1000},
      {"EnableRemoteCommands", &s.enable_remote_commands, CFG_INT, CONF_OPTIONAL, 0, 1},
      {"LogRemoteCommands", &s.log_remote_commands, CFG_INT, CONF_OPTIONAL, 0, 1},
      {"UnsafeUserParameters", &s.unsafe_user_parameters, CFG_INT, CONF_OPTIONAL, 0, 1},
      {"Alias", &lines.aliases, CFG_MULTI_STRING, CONF_OPTIONAL, 0, 0},
      {"UserParameter", &lines.user_parameters, CFG_MULTI_STRING, CONF_OPTIONAL, 0, 0},
      {"SyslogFacility", &s.syslog_facility, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"PerfCounter", &lines.perf_counters, CFG_MULTI_STRING, CONF_OPTIONAL, 0, 0},
      {"EnablePersistentBuffer", &s.enable_persistent_buffer, CFG_INT, CONF_OPTIONAL, 0, 1},
      {"PersistentBufferFile", &s.persistent_buffer_file, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"PersistentBufferPeriod", &s.persistent_buffer_period, CFG_TIME, CONF_OPTIONAL, 60, 31536000},
      {"MetricsListen", &s.metrics_listen, CFG_STRING_LIST, CONF_OPTIONAL, 0, 0},
      {"MetricsAllowedPeers", &s.metrics_allowed_peers, CFG_STRING_LIST, CONF_OPTIONAL, 0, 0},
      {"MetricsItem", &lines.metrics_items, CFG_MULTI_STRING, CONF_OPTIONAL, 0, 0},
      {"MetricsDefaultSet", &s.metrics_default_set, CFG_INT, CONF_OPTIONAL, 0, 1},
      {"MetricsTLSCertFile", &s.metrics_tls_cert_file, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"MetricsTLSKeyFile", &s.metrics_tls_key_file, CFG_STRING, CONF_OPTIONAL, 0, 0},
  };
  // The TLS rows point into s.tls, which copy_tls_settings passes on after the read.
  trv_tls_append_config_rows(table, s.tls, true);
  return table;
}
