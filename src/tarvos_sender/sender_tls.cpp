#include "sender_tls.h"

#include "trv/comms.h"
#include "trv/common.h"
#include "trv/tls.h"

void resolve_sender_tls(const sender_settings& settings, sender_target& target) {
  target.tls_connect = TRV_CONN_UNENCRYPTED;
  target.tls_arg1 = nullptr;
  target.tls_arg2 = nullptr;
  if (!settings.has_tls_setting()) return;

  using S = trv_tls_setting;
  trv_tls_settings& tls = trv_tls_config();
  tls[S::connect] = settings.tls_connect;
  tls[S::ca_file] = settings.tls_ca_file;
  tls[S::crl_file] = settings.tls_crl_file;
  tls[S::server_cert_issuer] = settings.tls_server_cert_issuer;
  tls[S::server_cert_subject] = settings.tls_server_cert_subject;
  tls[S::cert_file] = settings.tls_cert_file;
  tls[S::key_file] = settings.tls_key_file;
  tls[S::psk_identity] = settings.tls_psk_identity;
  tls[S::psk_file] = settings.tls_psk_file;
  trv_tls_check_settings();

  target.tls_connect = tls.connect_attr;
  switch (target.tls_connect) {
    case TRV_CONN_TLS_CERT:
      target.tls_arg1 = tls.text(S::server_cert_issuer);
      target.tls_arg2 = tls.text(S::server_cert_subject);
      break;
    case TRV_CONN_TLS_PSK:
      target.tls_arg1 = tls.text(S::psk_identity);
      break;
    default:
      return;
  }
  trv_tls_init_child();
}
