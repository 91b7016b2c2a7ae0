// What the telnet exchange needs beyond the connection layer's socket calls: a
// non-blocking socket and a short wait for it.
#pragma once

#include "trv/comms.h"

namespace trv_net {

// 0, or the error code.
int make_nonblocking(trv_socket sock);
// Waits at most `milliseconds` until the socket can be read (or written): the
// select() result (1 ready, 0 not yet, -1 failed with `*error`).
int wait_socket(trv_socket sock, bool for_writing, int milliseconds, int* error);

}  // namespace trv_net
