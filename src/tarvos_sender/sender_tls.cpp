#include "sender_tls.h"

#include "trv/comms.h"
#include "trv/common.h"
#include "trv/log.h"

namespace {

const char* first_tls_only_setting(const sender_settings& s) {
  if (s.tls_ca_file) return "tls-ca-file";
  if (s.tls_crl_file) return "tls-crl-file";
  if (s.tls_server_cert_issuer) return "tls-server-cert-issuer";
  if (s.tls_server_cert_subject) return "tls-server-cert-subject";
  if (s.tls_cert_file) return "tls-cert-file";
  if (s.tls_key_file) return "tls-key-file";
  if (s.tls_psk_identity) return "tls-psk-identity";
  if (s.tls_psk_file) return "tls-psk-file";
  return nullptr;
}

}  // namespace

int resolve_sender_tls(const sender_settings& settings, sender_target& target) {
  target.tls_connect = TRV_CONN_UNENCRYPTED;
  target.tls_arg1 = nullptr;
  target.tls_arg2 = nullptr;
  if (!settings.has_tls_setting()) return SUCCEED;

  // This build has no TLS layer: only plain connections can be made, and settings
  // that would need TLS are refused rather than silently ignored.
  if (settings.tls_connect && *settings.tls_connect != "unencrypted") {
    write_log(LEVEL_CRITICAL, "cannot connect with \"--tls-connect %s\": TLS support is not available in this build",
              settings.tls_connect->c_str());
    return FAIL;
  }
  if (const char* option = first_tls_only_setting(settings); option != nullptr) {
    write_log(LEVEL_CRITICAL, "option \"--%s\" cannot be used: TLS support is not available in this build", option);
    return FAIL;
  }
  return SUCCEED;
}
