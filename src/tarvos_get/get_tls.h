// How the get program connects: the connect mode from its TLS options.
#pragma once

#include "get_options.h"

// Sets `tls_connect` to a TRV_CONN_* attribute. The TLS options are looked at only
// when one of them was given. FAIL (after printing why) when the options ask for
// something this build cannot do.
int resolve_tls_connect(const get_settings& settings, int* tls_connect);
