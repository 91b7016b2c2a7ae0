/*
 * Starts from an unencrypted connection without arguments; when a TLS setting was given, fills and
 * then checks the shared settings before copying the resulting mode and its text arguments to the
 * target.
 */
#include "sender_tls.h"

#include "trv/comms.h"
#include "trv/common.h"
#include "trv/tls.h"
#include "trv/tls_options.h"

void resolve_sender_tls(const sender_settings& settings, sender_target& target) {
  target.tls_connect = TRV_CONN_UNENCRYPTED;
  target.tls_arg1 = nullptr;
  target.tls_arg2 = nullptr;
  if (!settings.has_tls_setting()) return;

  using S = trv_tls_setting;
  trv_tls_settings& tls = trv_tls_config();
  trv_tls_fill_settings(settings.tls);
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
    // Such a mode uses no certificate or key, so the loading below is skipped.
    default:
      return;
  }
  trv_tls_init_child();
}
