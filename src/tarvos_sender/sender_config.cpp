#include "sender_config.h"

#include <optional>
#include <span>
#include <string_view>

#include "trv/common.h"
#include "trv/conf.h"
#include "trv/ip_address.h"
#include "trv/port_text.h"

namespace {

void fill_if_empty(std::optional<std::string>& setting, const std::optional<std::string>& from_file) {
  if (!setting && from_file) setting = from_file;
}

}  // namespace

bool split_server_address(const std::string& address, std::string& host, uint16_t& port) {
  port = 0;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string::npos) return false;
    host = address.substr(1, close - 1);
    if (is_ip6(host.c_str()) != SUCCEED) return false;
    const std::string_view rest = std::string_view(address).substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && trv_parse_port(rest.substr(1), port);
  }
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
  std::optional<std::string> tls_connect, tls_ca_file, tls_crl_file, tls_server_cert_issuer, tls_server_cert_subject;
  std::optional<std::string> tls_cert_file, tls_key_file, tls_psk_identity, tls_psk_file;

  const cfg_parameter table[] = {
      {"ServerActive", &server_active, CFG_STRING_LIST, CONF_OPTIONAL, 0, 0},
      {"SourceIP", &source_ip, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"Hostname", &hostname, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"TLSConnect", &tls_connect, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"TLSCAFile", &tls_ca_file, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"TLSCRLFile", &tls_crl_file, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"TLSServerCertIssuer", &tls_server_cert_issuer, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"TLSServerCertSubject", &tls_server_cert_subject, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"TLSCertFile", &tls_cert_file, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"TLSKeyFile", &tls_key_file, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"TLSPSKIdentity", &tls_psk_identity, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"TLSPSKFile", &tls_psk_file, CFG_STRING, CONF_OPTIONAL, 0, 0},
  };
  if (read(settings.config_file->c_str(), std::span<const cfg_parameter>(table), CONF_FILE_REQUIRED, CONF_LENIENT) !=
      SUCCEED) {
    return FAIL;
  }

  fill_if_empty(settings.source_ip, source_ip);
  fill_if_empty(settings.host, hostname);
  fill_if_empty(settings.tls_connect, tls_connect);
  fill_if_empty(settings.tls_ca_file, tls_ca_file);
  fill_if_empty(settings.tls_crl_file, tls_crl_file);
  fill_if_empty(settings.tls_server_cert_issuer, tls_server_cert_issuer);
  fill_if_empty(settings.tls_server_cert_subject, tls_server_cert_subject);
  fill_if_empty(settings.tls_cert_file, tls_cert_file);
  fill_if_empty(settings.tls_key_file, tls_key_file);
  fill_if_empty(settings.tls_psk_identity, tls_psk_identity);
  fill_if_empty(settings.tls_psk_file, tls_psk_file);

  // -z wins over "ServerActive" entirely, its port included.
  if (settings.server || !server_active || server_active->empty()) return SUCCEED;

  const std::string first = server_active->substr(0, server_active->find(','));
  std::string host;
  uint16_t port = 0;
  if (!split_server_address(first, host, port)) {
    trv_print_error("error parsing \"ServerActive\" option: address \"%s\" is invalid", first.c_str());
    return FAIL;
  }
  settings.server = host;
  if (!settings.port_given && port != 0) settings.port = port;
  return SUCCEED;
}

}  // namespace

int apply_sender_config(sender_settings& settings) { return apply_config_with(settings, read_config_file); }

int try_apply_sender_config(sender_settings& settings) { return apply_config_with(settings, try_read_config_file); }
