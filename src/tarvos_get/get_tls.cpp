#include "get_tls.h"

#include "trv/comms.h"
#include "trv/common.h"
#include "trv/tls.h"

void resolve_tls_connect(const get_settings& settings, int* tls_connect) {
  *tls_connect = TRV_CONN_UNENCRYPTED;
  if (!settings.has_tls_option()) return;

  using S = trv_tls_setting;
  trv_tls_settings& tls = trv_tls_config();
  tls[S::connect] = settings.tls_connect;
  tls[S::ca_file] = settings.tls_ca_file;
  tls[S::crl_file] = settings.tls_crl_file;
  tls[S::server_cert_issuer] = settings.tls_agent_cert_issuer;
  tls[S::server_cert_subject] = settings.tls_agent_cert_subject;
  tls[S::cert_file] = settings.tls_cert_file;
  tls[S::key_file] = settings.tls_key_file;
  tls[S::psk_identity] = settings.tls_psk_identity;
  tls[S::psk_file] = settings.tls_psk_file;
  trv_tls_check_settings();

  *tls_connect = tls.connect_attr;
  if (*tls_connect != TRV_CONN_UNENCRYPTED) trv_tls_init_child();
}
