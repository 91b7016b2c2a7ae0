/*
 * Completes the sender's settings from a configuration file without overriding what the command
 * line set. The file is read into local values first, which are then copied into the gaps, and the
 * first server address is split into host and port. The two public entry points share all of this
 * and differ only in the reader function they pass in.
 */
#include "sender_config.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "trv/common.h"
#include "trv/conf.h"
#include "trv/ip_address.h"
#include "trv/port_text.h"
#include "trv/tls_options.h"

namespace {

// Only an absent setting is filled; one that holds an empty string counts as set and stays.
void fill_if_empty(std::optional<std::string>& setting, const std::optional<std::string>& from_file) {
  if (!setting && from_file) setting = from_file;
}

}  // namespace

bool split_server_address(const std::string& address, std::string& host, uint16_t& port) {
  port = 0;
  // In "[::1]:10051" the closing bracket is at index 4, which gives the host "::1" and leaves
  // ":10051" for the port. Anything else after the bracket, such as "[::1]x", is refused.
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string::npos) return false;
    host = address.substr(1, close - 1);
    if (is_ip6(host.c_str()) != SUCCEED) return false;
    const std::string_view rest = std::string_view(address).substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && trv_parse_port(rest.substr(1), port);
  }
  // This test must precede the search for a colon, which would cut a bare "fe80::1" into the host
  // "fe80" and the port text ":1".
  if (is_ip6(address.c_str()) == SUCCEED) {
    host = address;
    return true;
  }
  const size_t colon = address.find(':');
  host = address.substr(0, colon);
  if (host.empty()) return false;
  if (colon == std::string::npos) return true;
  return trv_parse_port(std::string_view(address).substr(colon + 1), port);
}

namespace {

using config_reader = int (*)(const char* path, std::span<const cfg_parameter> table, int requirement, int strictness);

int apply_config_with(sender_settings& settings, config_reader read) {
  std::optional<std::string> server_active, source_ip, hostname;
  trv_tls_values tls;

  // The rows hold the addresses of the locals above, so those must stay in place until the reader
  // returns.
  std::vector<cfg_parameter> table = {
      {"ServerActive", &server_active, CFG_STRING_LIST, CONF_OPTIONAL, 0, 0},
      {"SourceIP", &source_ip, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"Hostname", &hostname, CFG_STRING, CONF_OPTIONAL, 0, 0},
  };
  trv_tls_append_config_rows(table, tls, false);
  if (read(settings.config_file->c_str(), std::span<const cfg_parameter>(table), CONF_FILE_REQUIRED, CONF_LENIENT) !=
      SUCCEED) {
    return FAIL;
  }

  fill_if_empty(settings.source_ip, source_ip);
  fill_if_empty(settings.host, hostname);
  for (size_t i = 0; i < tls.values.size(); ++i) fill_if_empty(settings.tls.values[i], tls.values[i]);

  // -z wins over "ServerActive" entirely, its port included.
  if (settings.server || !server_active || server_active->empty()) return SUCCEED;

  // With "a:1,b:2" only "a:1" is used; without a comma, find returns npos and the whole text is
  // taken.
  const std::string first = server_active->substr(0, server_active->find(','));
  std::string host;
  uint16_t port = 0;
  if (!split_server_address(first, host, port)) {
    trv_print_error("error parsing \"ServerActive\" option: address \"%s\" is invalid", first.c_str());
    return FAIL;
  }
  settings.server = host;
  // A port from the file counts only when -p was absent. If neither names one, the port stays 0
  // and run_sender applies the default.
  if (!settings.port_given && port != 0) settings.port = port;
  return SUCCEED;
}

}  // namespace

int apply_sender_config(sender_settings& settings) { return apply_config_with(settings, read_config_file); }

int try_apply_sender_config(sender_settings& settings) { return apply_config_with(settings, try_read_config_file); }
