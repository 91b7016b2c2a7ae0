/*
 * Turns the configured TLS connect mode into an outgoing connection. The mode is worked out afresh
 * from the settings on each call, then selects which credentials go to the communication layer:
 * none, a PSK identity, or a certificate issuer and subject. Text that names no mode ends as a
 * failure flagged as impossible, so callers can tell a bad setting from a network error.
 */
#include "server_connection.h"

#include "trv/common.h"
#include "trv/settings.h"

int active_connection_mode() {
  const std::optional<std::string>& connect = trv_settings().tls[trv_tls_setting::connect];
  if (!connect || *connect == "unencrypted") return TRV_CONN_UNENCRYPTED;
  if (*connect == "psk") return TRV_CONN_TLS_PSK;
  if (*connect == "cert") return TRV_CONN_TLS_CERT;
  return 0;
}

int connect_to_server(trv_conn* conn, const char* host, uint16_t port, int timeout, bool* impossible) {
  const agent_settings& settings = trv_settings();
  // An unset source address is passed on as nullptr; a set one points into the settings, not into
  // a copy.
  const char* source_ip = settings.source_ip ? settings.source_ip->c_str() : nullptr;
  *impossible = false;

  auto text_or_null = [](const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; };
  switch (active_connection_mode()) {
    case TRV_CONN_UNENCRYPTED:
      return trv_comms_connect(conn, source_ip, host, port, timeout, TRV_CONN_UNENCRYPTED, nullptr, nullptr);
    case TRV_CONN_TLS_PSK:
      return trv_comms_connect(conn, source_ip, host, port, timeout, TRV_CONN_TLS_PSK,
                               text_or_null(settings.tls[trv_tls_setting::psk_identity]), nullptr);
    case TRV_CONN_TLS_CERT:
      return trv_comms_connect(conn, source_ip, host, port, timeout, TRV_CONN_TLS_CERT,
                               text_or_null(settings.tls[trv_tls_setting::server_cert_issuer]),
                               text_or_null(settings.tls[trv_tls_setting::server_cert_subject]));
    default:
      TRV_THIS_SHOULD_NEVER_HAPPEN;
      // Reading the option is valid here: an unset one has already been mapped to unencrypted, so
      // only a text that was set leads to this case.
      trv_comms_set_error("unsupported TLSConnect value \"%s\"", settings.tls[trv_tls_setting::connect]->c_str());
      *impossible = true;
      return FAIL;
  }
}
