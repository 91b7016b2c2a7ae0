// Listening on the configured local addresses, accepting one connection at a time
// and telling TLS from plain text by the first byte.
#include <cstring>
#include <string>
#include <vector>

#include "comms_internal.h"
#include "socket_api.h"
#include "trv/common.h"
#include "trv/settings.h"

using trv_net::sock_address;
using trv_net::sock_type;

namespace {

constexpr unsigned char kTlsHandshakeRecord = 0x16;

// Reads the connection's first bytes and leaves them pending for the first receive
// or the TLS handshake: one system call less per connection than looking at the
// first byte and reading it again. The count (0 when the peer closed without
// sending), or -1 with `*error_text`. Bytes not there yet are waited for in slices
// that watch the stop, so that a silent peer cannot hold up a stopping agent (a
// blocked receive is not woken by a shutdown on every platform).
int64_t read_first_bytes(trv_conn* conn, std::string* error_text) {
  char* const buf = conn->pending_buf;
  int error = 0;
  int64_t n = trv_net::receive_now(conn->sock, buf, sizeof(conn->pending_buf), &error);
  if (n < 0 && (trv_net::error_is(error, trv_net::sock_error::would_block) ||
                trv_net::error_is(error, trv_net::sock_error::interrupted))) {
    const trv_wait_end end = trv_wait_watching_stop(trv_wait_limit(conn->timeout_sec), [&](int slice_ms) {
      return trv_net::wait_ready(conn->sock, false, slice_ms, &error);
    });
    if (end == trv_wait_end::stopped) {
      *error_text = trv_net::stopped_text();
      return -1;
    }
    if (end == trv_wait_end::timed_out) {
      *error_text = "timed out";
      return -1;
    }
    if (end == trv_wait_end::ready) n = trv_net::receive_some(conn->sock, buf, sizeof(conn->pending_buf), &error);
  }
  if (n >= 0) {
    conn->pending_pos = 0;
    conn->pending_len = static_cast<size_t>(n);
    return n;
  }
  *error_text = trv_net::error_text(error);
  return -1;
}

std::vector<std::string> split_list(const char* list) {
  std::vector<std::string> entries;
  std::string entry;
  for (const char* p = list;; ++p) {
    if (*p == ',' || *p == '\0') {
      entries.push_back(entry);
      entry.clear();
      if (*p == '\0') break;
    } else {
      entry += *p;
    }
  }
  return entries;
}

void close_listening(trv_conn* conn) {
  for (int i = 0; i < conn->listen_count; ++i) {
    trv_net::close_socket(conn->listen_socks[i]);
    conn->listen_socks[i] = TRV_INVALID_SOCKET;
  }
  conn->listen_count = 0;
}

// Opens the sockets of one resolved address list; FAIL ends the whole listen.
int listen_on(trv_conn* conn, const char* entry_text, const std::string& port_text,
              const std::vector<sock_address>& addresses) {
  for (const sock_address& address : addresses) {
    if (address.family != 4 && address.family != 6) continue;
    if (conn->listen_count == TRV_MAX_LISTEN_SOCKETS) {
      trv_comms_set_error("not enough space for socket [[%s]:%s]", entry_text, port_text.c_str());
      return FAIL;
    }
    int error = 0;
    const trv_socket sock = trv_net::make_socket(address, sock_type::stream, &error);
    if (sock == TRV_INVALID_SOCKET) {
      trv_comms_set_error("socket() for [[%s]:%s] failed: %s", entry_text, port_text.c_str(),
                          trv_net::error_text(error).c_str());
      if (trv_net::error_is(error, trv_net::sock_error::family_unsupported)) continue;
      return FAIL;
    }
    if (const int option_error = trv_net::set_exclusive_address(sock, address); option_error != 0) {
      trv_comms_set_error("setsockopt() with %s for [[%s]:%s] failed: %s", trv_net::exclusive_address_option(),
                          entry_text, port_text.c_str(), trv_net::error_text(option_error).c_str());
    }
    if (trv_net::bind_socket(sock, address, &error) != SUCCEED) {
      trv_comms_set_error("bind() for [[%s]:%s] failed: %s", entry_text, port_text.c_str(),
                          trv_net::error_text(error).c_str());
      trv_net::close_socket(sock);
      if (trv_net::error_is(error, trv_net::sock_error::address_in_use)) continue;
      return FAIL;
    }
    if (trv_net::listen_socket(sock, &error) != SUCCEED) {
      trv_comms_set_error("listen() for [[%s]:%s] failed: %s", entry_text, port_text.c_str(),
                          trv_net::error_text(error).c_str());
      trv_net::close_socket(sock);
      return FAIL;
    }
    conn->listen_socks[conn->listen_count++] = sock;
  }
  return SUCCEED;
}

}  // namespace

int trv_tcp_listen(trv_conn* conn, const char* listen_ips, uint16_t port) {
  conn->reset();
  start_socket_library();
  const std::string port_text = std::to_string(port);

  std::vector<std::string> entries;
  if (listen_ips == nullptr) {
    entries.emplace_back();
  } else {
    entries = split_list(listen_ips);
  }
  for (const std::string& entry : entries) {
    const char* host = listen_ips != nullptr ? entry.c_str() : nullptr;
    const char* entry_text = host != nullptr ? host : "-";
    std::vector<sock_address> addresses;
    const int rc = trv_net::resolve(host, port_text.c_str(), sock_type::stream,
                                    trv_net::resolve_numeric_host | trv_net::resolve_passive, &addresses);
    if (rc != 0) {
      trv_comms_set_error("cannot resolve address [[%s]:%s]: [%d] %s", entry_text, port_text.c_str(), rc,
                          trv_net::resolver_error_text(rc).c_str());
      close_listening(conn);
      return FAIL;
    }
    if (listen_on(conn, entry_text, port_text, addresses) != SUCCEED) {
      close_listening(conn);
      return FAIL;
    }
  }
  if (conn->listen_count == 0) {
    trv_comms_set_error("trv_tcp_listen() fatal error: unable to serve on any address [[%s]:%hu]",
                        listen_ips != nullptr ? listen_ips : "-", port);
    return FAIL;
  }
  return SUCCEED;
}

void trv_tcp_unlisten(trv_conn* conn) {
  trv_comms_end_accepted(conn);
  close_listening(conn);
}

void trv_comms_end_accepted(trv_conn* conn) {
  if (conn->tls != nullptr) {
    if (const trv_tls_ops* tls = trv_comms_tls_ops(); tls != nullptr) tls->end_session(conn);
    conn->tls = nullptr;
  }
  conn->pending_pos = 0;
  conn->pending_len = 0;
  if (conn->is_accepted) {
    trv_net::shutdown_socket(conn->sock);
    trv_net::close_socket(conn->sock);
    conn->sock = conn->saved_sock;
    conn->saved_sock = TRV_INVALID_SOCKET;
    conn->is_accepted = false;
  }
}

namespace {

// Fails the accept: the connection is ended and the text stays as stored.
int refuse(trv_conn* conn) {
  trv_comms_end_accepted(conn);
  return FAIL;
}

}  // namespace

int trv_comms_accept(trv_conn* conn, int allowed_attrs) {
  trv_comms_end_accepted(conn);

  // Watch the distinct listening sockets, at most 64 of them.
  std::vector<trv_socket> watched;
  for (int i = 0; i < conn->listen_count && watched.size() < static_cast<size_t>(TRV_MAX_WATCHED_SOCKETS); ++i) {
    bool seen = false;
    for (const trv_socket s : watched) seen = seen || s == conn->listen_socks[i];
    if (!seen) watched.push_back(conn->listen_socks[i]);
  }
  // Every listener thread waits on the same sockets and all of them wake for one
  // connection; a thread that finds it taken by another goes back to waiting.
  // Only a run of such wake-ups without end counts as a failure.
  constexpr int kMaxTakenByOthers = 100;
  int error = 0;
  trv_socket listening = TRV_INVALID_SOCKET;
  trv_socket accepted = TRV_INVALID_SOCKET;
  sock_address peer;
  for (int taken_by_others = 0; accepted == TRV_INVALID_SOCKET; ++taken_by_others) {
    const int ready = trv_net::wait_for_connection(watched.data(), static_cast<int>(watched.size()), &error);
    if (ready < 0) {
      trv_comms_set_error("select() failed: %s", trv_net::error_text(error).c_str());
      return FAIL;
    }
    listening = watched[static_cast<size_t>(ready)];
    accepted = trv_net::accept_socket(listening, &peer, &error);
    if (accepted == TRV_INVALID_SOCKET &&
        (!trv_net::error_is(error, trv_net::sock_error::would_block) || taken_by_others == kMaxTakenByOthers)) {
      trv_comms_set_error("accept() failed: %s", trv_net::error_text(error).c_str());
      return FAIL;
    }
  }
  conn->saved_sock = listening;
  conn->sock = accepted;
  conn->is_accepted = true;
  conn->conn_attr = 0;
  conn->free_heap();
  conn->received_len = 0;
  conn->line_cursor = nullptr;

  // The address normally comes with the connection; only without it is the peer asked.
  if (peer.length == 0 && trv_net::peer_address(accepted, &peer, &error) != SUCCEED) {
    trv_comms_set_error("connection rejected, getpeername() failed: %s", trv_net::error_text(error).c_str());
    return refuse(conn);
  }
  memcpy(conn->peer_addr, peer.storage, sizeof(conn->peer_addr));
  conn->peer_addr_len = peer.length;
  if (const int rc = trv_net::numeric_host(peer, conn->peer_text, sizeof(conn->peer_text)); rc != 0) {
    trv_comms_set_error("connection rejected, getnameinfo() failed: %s", trv_net::resolver_error_text(rc).c_str());
    return refuse(conn);
  }

  // Sockets that wait only through the connection layer's own waits need no
  // time-out options: two system calls less per connection.
  if (trv_net::accepted_sockets_need_timeouts()) {
    trv_comms_set_timeout(conn, trv_settings().timeout);
  } else {
    conn->timeout_sec = trv_settings().timeout;
  }

  std::string read_error;
  const int64_t first_count = read_first_bytes(conn, &read_error);
  if (first_count < 0) {
    trv_comms_set_error("from %s: reading first byte from connection failed: %s", conn->peer_text,
                        read_error.c_str());
    return refuse(conn);
  }

  if (first_count > 0 && static_cast<unsigned char>(conn->pending_buf[0]) == kTlsHandshakeRecord) {
    const trv_tls_ops* tls = trv_comms_tls_ops();
    if ((allowed_attrs & (TRV_CONN_TLS_PSK | TRV_CONN_TLS_CERT)) == 0 || tls == nullptr) {
      trv_comms_set_error("from %s: TLS connections are not allowed", conn->peer_text);
      return refuse(conn);
    }
    // The handshake's messages are written one at a time: held back for the
    // peer's delayed acknowledgement, each would wait tens of milliseconds.
    trv_net::set_no_delay(accepted);
    std::string tls_error;
    if (tls->accept(conn, allowed_attrs, &tls_error) != SUCCEED) {
      trv_comms_set_error("from %s: %s", conn->peer_text, tls_error.c_str());
      return refuse(conn);
    }
    return SUCCEED;
  }

  if ((allowed_attrs & TRV_CONN_UNENCRYPTED) == 0) {
    trv_comms_set_error("from %s: unencrypted connections are not allowed", conn->peer_text);
    return refuse(conn);
  }
  conn->conn_attr = TRV_CONN_UNENCRYPTED;
  return SUCCEED;
}
