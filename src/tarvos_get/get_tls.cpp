#include "get_tls.h"

#include "trv/comms.h"
#include "trv/common.h"

namespace {

constexpr const char* kUnencrypted = "unencrypted";

// The first option, other than the connect mode, that only means something with TLS.
const char* first_tls_only_option(const get_settings& s) {
  if (s.tls_ca_file) return "tls-ca-file";
  if (s.tls_crl_file) return "tls-crl-file";
  if (s.tls_agent_cert_issuer) return "tls-agent-cert-issuer";
  if (s.tls_agent_cert_subject) return "tls-agent-cert-subject";
  if (s.tls_cert_file) return "tls-cert-file";
  if (s.tls_key_file) return "tls-key-file";
  if (s.tls_psk_identity) return "tls-psk-identity";
  if (s.tls_psk_file) return "tls-psk-file";
  return nullptr;
}

}  // namespace

int resolve_tls_connect(const get_settings& settings, int* tls_connect) {
  *tls_connect = TRV_CONN_UNENCRYPTED;
  if (!settings.has_tls_option()) return SUCCEED;

  // This build has no TLS layer: only plain connections can be made, and options
  // that would need TLS are refused rather than silently ignored.
  if (settings.tls_connect && *settings.tls_connect != kUnencrypted) {
    trv_print_error("cannot connect with \"--tls-connect %s\": TLS support is not available in this build",
                    settings.tls_connect->c_str());
    return FAIL;
  }
  if (const char* option = first_tls_only_option(settings); option != nullptr) {
    trv_print_error("option \"--%s\" cannot be used: TLS support is not available in this build", option);
    return FAIL;
  }
  return SUCCEED;
}
