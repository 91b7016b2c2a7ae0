// Outgoing TCP and UDP connections, time-outs and closing.
#include <cinttypes>
#include <string>
#include <vector>

#include "comms_internal.h"
#include "socket_api.h"
#include "trv/common.h"
#include "trv/log.h"

using trv_net::sock_address;
using trv_net::sock_type;

void start_socket_library() {
  int error = 0;
  if (!trv_net::startup(&error)) {
    write_log(LEVEL_WARNING, "WSAStartup() failed: %s", trv_net::error_text(error).c_str());
  }
}

void trv_comms_set_timeout(trv_conn* conn, int seconds) {
  // The receive and send limits are set independently. A failure is only logged, so the connection
  // goes on with the wanted value recorded in `timeout_sec`.
  conn->timeout_sec = seconds;
  const int milliseconds = seconds * 1000;
  if (const int error = trv_net::set_receive_timeout(conn->sock, milliseconds); error != 0) {
    write_log(LEVEL_WARNING, "setsockopt() failed for SO_RCVTIMEO: %s", trv_net::error_text(error).c_str());
  }
  if (const int error = trv_net::set_send_timeout(conn->sock, milliseconds); error != 0) {
    write_log(LEVEL_WARNING, "setsockopt() failed for SO_SNDTIMEO: %s", trv_net::error_text(error).c_str());
  }
}

namespace {

// Steps shared by TCP and UDP: resolve, make the socket, bind the source address,
// apply the time-out and connect. On failure no socket stays open.
int open_connection(trv_conn* conn, const char* source_ip, const char* host, uint16_t port, int timeout,
                    sock_type type) {
  // reset() drops an earlier handle without closing it, so a record with an open connection must
  // be closed before it is used again.
  conn->reset();
  start_socket_library();
  const std::string port_text = std::to_string(port);
  const char* host_text = host != nullptr ? host : "";

  std::vector<sock_address> addresses;
  if (trv_net::resolve(host_text, port_text.c_str(), type, trv_net::resolve_any, &addresses) != 0 ||
      addresses.empty()) {
    trv_comms_set_error("cannot resolve [%s]", host_text);
    return FAIL;
  }
  // Only the first resolved address is tried; when it cannot be reached, the others are not used.
  const sock_address& target = addresses.front();

  int error = 0;
  const trv_socket sock = trv_net::make_socket(target, type, &error);
  if (sock == TRV_INVALID_SOCKET) {
    trv_comms_set_error("cannot create socket [[%s]:%hu]: %s", host_text, port, trv_net::error_text(error).c_str());
    return FAIL;
  }

  // The source must be a numeric address, as a name is refused here. Binding has to come before
  // the connect, which would otherwise pick the local address itself.
  if (source_ip != nullptr) {
    std::vector<sock_address> sources;
    if (trv_net::resolve(source_ip, nullptr, type, trv_net::resolve_numeric_host, &sources) != 0 ||
        sources.empty()) {
      trv_comms_set_error("invalid source IP address [%s]", source_ip);
      trv_net::close_socket(sock);
      return FAIL;
    }
    if (trv_net::bind_socket(sock, sources.front(), &error) != SUCCEED) {
      trv_comms_set_error("bind() failed: %s", trv_net::error_text(error).c_str());
      trv_net::close_socket(sock);
      return FAIL;
    }
  }

  // trv_comms_set_timeout() takes the socket from the record, so the handle is stored first, and a
  // failed connect below has to clear it again. A time-out of 0 leaves the socket's own limits in
  // place.
  conn->sock = sock;
  if (timeout != 0) trv_comms_set_timeout(conn, timeout);

  std::string reason;
  if (trv_net::connect_socket(sock, target, timeout, &reason) != SUCCEED) {
    trv_comms_set_error("cannot connect to [[%s]:%hu]: %s", host_text, port, reason.c_str());
    trv_net::close_socket(sock);
    conn->sock = TRV_INVALID_SOCKET;
    return FAIL;
  }
  conn->conn_attr = TRV_CONN_UNENCRYPTED;
  // Keeps the host as the caller gave it, not the resolved address, and cuts it when it is too
  // long.
  trv_strlcpy(conn->peer_text, host_text, sizeof(conn->peer_text));
  return SUCCEED;
}

}  // namespace

// Opens the TCP connection first and then runs the TLS handshake over it, so success with TLS
// means both are done. The mode and PSK checks come before anything is opened and leave the record
// untouched when they fail; later failures have already reset it.
int trv_comms_connect(trv_conn* conn, const char* source_ip, const char* host, uint16_t port, int timeout,
                      int tls_connect, const char* tls_arg1, const char* tls_arg2) {
  if (tls_connect != TRV_CONN_UNENCRYPTED && tls_connect != TRV_CONN_TLS_PSK && tls_connect != TRV_CONN_TLS_CERT) {
    TRV_THIS_SHOULD_NEVER_HAPPEN;
    return FAIL;
  }
  if (tls_connect == TRV_CONN_TLS_PSK && (tls_arg1 == nullptr || *tls_arg1 == '\0')) {
    trv_comms_set_error("cannot connect with PSK: PSK not available");
    return FAIL;
  }
  if (open_connection(conn, source_ip, host, port, timeout, sock_type::stream) != SUCCEED) return FAIL;
  if (tls_connect == TRV_CONN_UNENCRYPTED) return SUCCEED;

  // The handshake's messages go out at once, not held for acknowledgements.
  trv_net::set_no_delay(conn->sock);
  std::string tls_error;
  const trv_tls_ops* tls = trv_comms_tls_ops();
  if (tls == nullptr) {
    tls_error = "TLS support is not available";
  } else {
    // The waker lives only in this block, so it is gone before the close below. If it outlived the
    // close, a stop could shut down an unrelated socket that had been given the same handle.
    const trv_stop_waker waker = socket_waker(conn->sock);
    if (tls->connect(conn, tls_connect, tls_arg1, tls_arg2, &tls_error) == SUCCEED) return SUCCEED;
  }
  // The error text is stored after the close, so nothing stored while closing can replace it.
  trv_comms_close(conn);
  trv_comms_set_error("TCP successful, cannot establish TLS to [[%s]:%hu]: %s", host != nullptr ? host : "", port,
                      tls_error.c_str());
  return FAIL;
}

// A UDP connect only fixes the peer's address and sends no packet, so success does not show that
// anyone is listening.
int trv_comms_udp_connect(trv_conn* conn, const char* source_ip, const char* host, uint16_t port, int timeout) {
  return open_connection(conn, source_ip, host, port, timeout, sock_type::datagram);
}

// The waker registers the address of its own member, so it must be built directly in the caller's
// variable. Returning the temporary does that; a named local could leave a pointer to a destroyed
// object. The handle is captured by value, so the waker must be destroyed before the socket is
// closed.
trv_stop_waker socket_waker(trv_socket sock) {
  return trv_stop_waker([sock] { trv_net::shutdown_socket(sock); });
}

void trv_comms_close(trv_conn* conn) {
  // Ending an accepted connection gives `sock` back to the listening socket, which
  // other listener threads share: it stays open.
  const bool was_accepted = conn->is_accepted;
  trv_comms_end_accepted(conn);
  conn->free_heap();
  // free_heap() does not touch the cursor, which may have pointed into the freed buffer.
  conn->line_cursor = nullptr;
  conn->received_len = 0;
  if (!was_accepted) {
    trv_net::close_socket(conn->sock);
    conn->sock = TRV_INVALID_SOCKET;
  }
}
