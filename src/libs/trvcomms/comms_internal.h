// Pieces shared by the files of the connection layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trv/comms.h"
#include "trv/stop_request.h"

// Starts the socket library when it is not yet; a failure is logged and tried
// again by the next caller.
void start_socket_library();

// One read or write of a connection (TLS when it has a session). The byte count
// (0: the peer closed), or FAIL with the error text stored. With
// `check_elapsed` a call that returns after the connection's time-out fails.
int64_t connection_read(trv_conn* conn, char* buf, size_t size, bool check_elapsed);
int64_t connection_write(trv_conn* conn, const char* data, size_t size);

// Shuts the socket down when the stop is requested while the waker exists, which
// ends a blocked read, write or handshake on it at once.
trv_stop_waker socket_waker(trv_socket sock);
