/*
 * Fills the TLS settings, checks them and only then reads the connect mode; with no TLS option the
 * mode stays unencrypted.
 */
#include "get_tls.h"

#include "trv/comms.h"
#include "trv/common.h"
#include "trv/tls.h"
#include "trv/tls_options.h"

void resolve_tls_connect(const get_settings& settings, int* tls_connect) {
  *tls_connect = TRV_CONN_UNENCRYPTED;
  if (!settings.has_tls_option()) return;

  trv_tls_fill_settings(settings.tls);
  trv_tls_check_settings();

  *tls_connect = trv_tls_config().connect_attr;
  if (*tls_connect != TRV_CONN_UNENCRYPTED) trv_tls_init_child();
}
