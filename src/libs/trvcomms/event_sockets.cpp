// Sockets of a server that serves all its clients from one thread: nothing here
// ever waits except trv_comms_poll, and that only as long as it is told.
#include <cstring>
#include <vector>

#include "comms_internal.h"
#include "socket_api.h"
#include "trv/common.h"

// The socket and address are stored only after every step has succeeded; on failure the new socket
// is closed, though `peer_text` may already be written. The record is not reset here, so the
// caller passes a fresh one. With `is_accepted` still false in it, trv_comms_close() closes this
// socket instead of treating it as shared with a listener.
int trv_comms_accept_now(trv_socket listening, trv_conn* accepted) {
  trv_net::sock_address peer;
  int error = 0;
  const trv_socket sock = trv_net::accept_socket(listening, &peer, &error);
  if (sock == TRV_INVALID_SOCKET) {
    trv_comms_set_error("accept() failed: %s", trv_net::error_text(error).c_str());
    return FAIL;
  }
  // A length of 0 means that the accept gave no address, so the socket itself is asked.
  if (peer.length == 0 && trv_net::peer_address(sock, &peer, &error) != SUCCEED) {
    trv_comms_set_error("connection rejected, getpeername() failed: %s", trv_net::error_text(error).c_str());
    trv_net::close_socket(sock);
    return FAIL;
  }
  if (const int rc = trv_net::numeric_host(peer, accepted->peer_text, sizeof(accepted->peer_text)); rc != 0) {
    trv_comms_set_error("connection rejected, getnameinfo() failed: %s", trv_net::resolver_error_text(rc).c_str());
    trv_net::close_socket(sock);
    return FAIL;
  }
  // Set explicitly, because platforms differ in whether an accepted socket inherits this mode from
  // the listening one.
  if (const int rc = trv_net::set_nonblocking(sock); rc != 0) {
    trv_comms_set_error("cannot make the connection non-blocking: %s", trv_net::error_text(rc).c_str());
    trv_net::close_socket(sock);
    return FAIL;
  }
  // Replies are written whole at once; holding the last segment back for the peer's
  // acknowledgement would only delay them.
  trv_net::set_no_delay(sock);
  accepted->sock = sock;
  memcpy(accepted->peer_addr, peer.storage, sizeof(accepted->peer_addr));
  accepted->peer_addr_len = peer.length;
  return SUCCEED;
}

namespace {

// Sorts a call's result into three cases. A count of 0 or more passes unchanged and may be less
// than the size asked for. A negative count with a would-block or interrupted error means "try
// again later" and stores no error text. Other errors store the text and give FAIL.
int64_t io_outcome(int64_t count, int error, const char* what) {
  if (count >= 0) return count;
  if (trv_net::error_is(error, trv_net::sock_error::would_block) ||
      trv_net::error_is(error, trv_net::sock_error::interrupted)) {
    return TRV_IO_WOULD_BLOCK;
  }
  trv_comms_set_error("%s failed: %s", what, trv_net::error_text(error).c_str());
  return FAIL;
}

}  // namespace

int64_t trv_comms_read_now(trv_socket sock, char* buf, size_t size) {
  int error = 0;
  return io_outcome(trv_net::receive_some(sock, buf, size, &error), error, "recv()");
}

int64_t trv_comms_write_now(trv_socket sock, const char* data, size_t size) {
  int error = 0;
  return io_outcome(trv_net::send_some(sock, data, size, &error), error, "send()");
}

int trv_comms_set_nonblocking(trv_socket sock) {
  if (const int rc = trv_net::set_nonblocking(sock); rc != 0) {
    trv_comms_set_error("cannot make the socket non-blocking: %s", trv_net::error_text(rc).c_str());
    return FAIL;
  }
  return SUCCEED;
}

// An invalid handle is ignored, so a socket that was never opened can be passed. The handle comes
// by value: the caller's copy stays set and must not be used again.
void trv_comms_close_socket(trv_socket sock) {
  if (sock == TRV_INVALID_SOCKET) return;
  trv_net::close_socket(sock);
}

// Entries and sockets match by index. A result of 0 means that the time ran out with nothing
// ready. The `ready` flags are written only on success; after FAIL they still hold their earlier
// values.
int trv_comms_poll(trv_poll_socket* sockets, size_t count, int milliseconds) {
  std::vector<trv_net::poll_entry> entries(count);
  for (size_t i = 0; i < count; ++i) {
    entries[i].sock = sockets[i].sock;
    entries[i].for_write = sockets[i].for_write;
  }
  int error = 0;
  const int ready = trv_net::poll_sockets(entries.data(), count, milliseconds, &error);
  if (ready < 0) {
    trv_comms_set_error("poll() failed: %s", trv_net::error_text(error).c_str());
    return FAIL;
  }
  for (size_t i = 0; i < count; ++i) sockets[i].ready = entries[i].ready;
  return ready;
}
