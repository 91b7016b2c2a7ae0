// How the get program connects: the connect mode from its TLS options.
#pragma once

#include "get_options.h"

// Sets `tls_connect` to a TRV_CONN_* attribute. The TLS options are looked at only
// when one of them was given: they are validated (a bad combination ends the
// program with status 1 and its message) and, for a TLS connect mode, the
// certificates and keys they name are loaded.
void resolve_tls_connect(const get_settings& settings, int* tls_connect);
