// The outgoing connection of an active-check thread to its server, in the
// encryption mode that TLSConnect asks for.
#pragma once

#include <cstdint>

#include "trv/comms.h"

// The TRV_CONN_* mode of TLSConnect ("unencrypted" when not set), or 0 for a text
// that names no mode.
int active_connection_mode();

// Connects to host:port from SourceIP. A mode that cannot be (see above) prints the
// impossible-failure line, names the value in the communication error text, sets
// *impossible and returns FAIL.
int connect_to_server(trv_conn* conn, const char* host, uint16_t port, int timeout, bool* impossible);
