// Stopping the listeners: threads that wait in accept without limit are woken by
// shutting down and closing the listening sockets they wait on.
#include "socket_api.h"
#include "trv/comms.h"

void trv_tcp_shutdown_listeners(trv_conn* conn) {
  for (int i = 0; i < conn->listen_count; ++i) {
    if (conn->listen_socks[i] == TRV_INVALID_SOCKET) continue;
    trv_net::shutdown_socket(conn->listen_socks[i]);
    trv_net::close_socket(conn->listen_socks[i]);
    conn->listen_socks[i] = TRV_INVALID_SOCKET;
  }
}
