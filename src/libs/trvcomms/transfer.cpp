// Reads and writes with time-outs, framed sending and the receive loop.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <string>

#include "comms_internal.h"
#include "socket_api.h"
#include "trv/common.h"
#include "trv/log.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A call that returns after the connection's time-out counts as timed out even
// when it moved data. A time-out of 0 means none.
bool took_too_long(const trv_conn* conn, clock_type::time_point start) {
  if (conn->timeout_sec <= 0) return false;
  const std::chrono::duration<double> elapsed = clock_type::now() - start;
  return elapsed.count() > conn->timeout_sec;
}

bool has_deadline(const trv_conn* conn) { return conn->deadline != clock_type::time_point{}; }
bool past_deadline(const trv_conn* conn) { return has_deadline(conn) && clock_type::now() > conn->deadline; }

// Waits until the socket is ready, watching the stop request, the time-out (counted
// from `start`) and the connection's deadline, if it has one.
trv_wait_end wait_for_transfer(const trv_conn* conn, bool for_write, clock_type::time_point start, int* error) {
  clock_type::time_point until = clock_type::time_point::max();
  if (conn->timeout_sec > 0) until = start + std::chrono::seconds(conn->timeout_sec);
  if (has_deadline(conn)) until = std::min(until, conn->deadline);
  return trv_wait_watching_stop(
      until, [&](int slice_ms) { return trv_net::wait_ready(conn->sock, for_write, slice_ms, error); });
}

// FAIL with the error text of a wait that did not end with a ready socket.
int64_t wait_failed(const char* call, trv_wait_end outcome, int error) {
  if (outcome == trv_wait_end::timed_out) {
    trv_comms_set_error("%s timed out", call);
  } else if (outcome == trv_wait_end::stopped) {
    trv_comms_set_error("%s failed: %s", call, trv_net::stopped_text());
  } else {
    trv_comms_set_error("%s failed: %s", call, trv_net::error_text(error).c_str());
  }
  return FAIL;
}

bool must_wait(int error) {
  return trv_net::error_is(error, trv_net::sock_error::would_block) ||
         trv_net::error_is(error, trv_net::sock_error::interrupted);
}

// One plain read or write (`call` and `call_now` take the error and give the byte
// count). It is first tried without waiting, which spares a wait and the stop
// registration when the data or the room is there already, as it mostly is.
// Otherwise it waits in slices that watch the stop request, the time-out and the
// deadline, with a waker that also ends a call the system still blocks in. A call
// that returns after the time-out counts as timed out even when it moved data, and a
// read that finds the connection closed after the stop was requested has failed: the
// waker may have closed it, and an answer cut off so must not pass for the peer's end.
template <typename Call, typename CallNow>
int64_t plain_transfer(trv_conn* conn, bool for_write, bool check_elapsed, const char* name, Call call,
                       CallNow call_now) {
  if (past_deadline(conn)) return wait_failed(name, trv_wait_end::timed_out, 0);
  int error = 0;
  int64_t n = call_now(&error);
  if (n == 0 && !for_write && trv_stop_requested()) return wait_failed(name, trv_wait_end::stopped, 0);
  if (n >= 0) return n;
  if (!must_wait(error)) {
    trv_comms_set_error("%s failed: %s", name, trv_net::error_text(error).c_str());
    return FAIL;
  }

  const trv_stop_waker waker = socket_waker(conn->sock);
  const clock_type::time_point start = clock_type::now();
  for (;;) {
    error = 0;
    if (const trv_wait_end waited = wait_for_transfer(conn, for_write, start, &error); waited != trv_wait_end::ready) {
      return wait_failed(name, waited, error);
    }
    n = call(&error);
    if ((check_elapsed && took_too_long(conn, start)) || past_deadline(conn)) {
      trv_comms_set_error("%s timed out", name);
      return FAIL;
    }
    if (n == 0 && !for_write && trv_stop_requested()) return wait_failed(name, trv_wait_end::stopped, 0);
    if (n >= 0) return n;
    if (must_wait(error)) continue;
    trv_comms_set_error("%s failed: %s", name, trv_net::error_text(error).c_str());
    return FAIL;
  }
}

int64_t tls_transfer_failed(const std::string& error) {
  trv_comms_set_error("%s", error.c_str());
  return FAIL;
}

void store_le64(unsigned char* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

int64_t connection_read(trv_conn* conn, char* buf, size_t size, bool check_elapsed) {
  if (conn->pending_len > 0) {
    // The bytes the accept read come first.
    const size_t n = std::min(size, conn->pending_len);
    memcpy(buf, conn->pending_buf + conn->pending_pos, n);
    conn->pending_pos += n;
    conn->pending_len -= n;
    return static_cast<int64_t>(n);
  }
  if (conn->tls != nullptr) {
    const trv_stop_waker waker = socket_waker(conn->sock);
    std::string error = "TLS support is not available";
    const trv_tls_ops* tls = trv_comms_tls_ops();
    const int64_t n = tls != nullptr ? tls->recv(conn, buf, size, &error) : -1;
    return n < 0 ? tls_transfer_failed(error) : n;
  }
  const trv_socket sock = conn->sock;
  return plain_transfer(
      conn, false, check_elapsed, "TRV_TCP_READ()",
      [&](int* error) { return trv_net::receive_some(sock, buf, size, error); },
      [&](int* error) { return trv_net::receive_now(sock, buf, size, error); });
}

int64_t connection_write(trv_conn* conn, const char* data, size_t size) {
  if (conn->tls != nullptr) {
    const trv_stop_waker waker = socket_waker(conn->sock);
    std::string error = "TLS support is not available";
    const trv_tls_ops* tls = trv_comms_tls_ops();
    const int64_t n = tls != nullptr ? tls->send(conn, data, size, &error) : -1;
    return n < 0 ? tls_transfer_failed(error) : n;
  }
  const trv_socket sock = conn->sock;
  return plain_transfer(
      conn, true, true, "TRV_TCP_WRITE()",
      [&](int* error) { return trv_net::send_some(sock, data, size, error); },
      [&](int* error) { return trv_net::send_now(sock, data, size, error); });
}

void trv_comms_set_deadline(trv_conn* conn, std::chrono::steady_clock::time_point deadline) {
  conn->deadline = deadline;
}

namespace {

int write_all(trv_conn* conn, const char* data, size_t size, size_t most_per_write) {
  size_t written = 0;
  while (written < size) {
    const int64_t n = connection_write(conn, data + written, std::min(size - written, most_per_write));
    if (n == FAIL) return FAIL;
    written += static_cast<size_t>(n);
  }
  return SUCCEED;
}

}  // namespace

int trv_comms_send(trv_conn* conn, const char* data, uint64_t len, int flags, int timeout) {
  if (timeout != 0) trv_comms_set_timeout(conn, timeout);

  uint64_t offset = 0;
  if (flags & TRV_SEND_FRAMED) {
    // The header and the start of the payload go out as one block.
    char block[TRV_SEND_BLOCK_SIZE];
    memcpy(block, TRV_FRAME_MAGIC, 4);
    block[4] = static_cast<char>(TRV_FRAME_VERSION);
    store_le64(reinterpret_cast<unsigned char*>(block + 5), len);
    offset = std::min<uint64_t>(len, TRV_SEND_BLOCK_SIZE - TRV_FRAME_HEADER_SIZE);
    if (offset > 0) memcpy(block + TRV_FRAME_HEADER_SIZE, data, offset);
    if (write_all(conn, block, TRV_FRAME_HEADER_SIZE + offset, SIZE_MAX) != SUCCEED) return FAIL;
  }
  const size_t most_per_write = conn->tls != nullptr ? TRV_SEND_BLOCK_SIZE : SIZE_MAX;
  return write_all(conn, data + offset, static_cast<size_t>(len - offset), most_per_write);
}

int64_t trv_comms_receive(trv_conn* conn, int flags, int timeout) {
  if (timeout != 0) trv_comms_set_timeout(conn, timeout);
  conn->free_heap();
  conn->received_len = 0;
  conn->line_cursor = nullptr;

  trv_receive_machine machine(conn->fixed_buf, (flags & TRV_RECV_TO_CLOSE) != 0);
  trv_receive_machine::outcome result = trv_receive_machine::outcome::reading;
  while (result == trv_receive_machine::outcome::reading) {
    const int64_t n = connection_read(conn, machine.read_target(), machine.read_room(), true);
    if (n == FAIL) {
      conn->fixed_buf[0] = '\0';
      return FAIL;
    }
    result = machine.consume(static_cast<size_t>(n));
  }

  std::string warning;
  switch (result) {
    case trv_receive_machine::outcome::too_large:
      warning = trv_format("Message size %" PRIu64 " from %s exceeds the maximum size %" PRIu64
                           " bytes. Message ignored.",
                           machine.expected_len(), conn->peer_text, TRV_MAX_FRAMED_PAYLOAD);
      break;
    case trv_receive_machine::outcome::shorter:
      warning = trv_format("Message from %s is shorter than expected %" PRIu64 " bytes. Message ignored.",
                           conn->peer_text, machine.expected_len());
      break;
    case trv_receive_machine::outcome::longer:
      warning = trv_format("Message from %s is longer than expected %" PRIu64 " bytes. Message ignored.",
                           conn->peer_text, machine.expected_len());
      break;
    case trv_receive_machine::outcome::plain_too_long:
      warning = trv_format("Message from %s is longer than %" PRIu64
                           " bytes allowed for plain text. Message ignored.",
                           conn->peer_text, TRV_MAX_PLAIN_PAYLOAD);
      break;
    default:
      break;
  }
  if (!warning.empty()) {
    write_log(LEVEL_WARNING, "%s", warning.c_str());
    // Callers report the last error text; it should name this failure, not an older one.
    trv_comms_set_error("%s", warning.c_str());
    conn->fixed_buf[0] = '\0';
    return FAIL;
  }

  conn->received_len = machine.payload_len();
  const size_t header_len = machine.header_len();
  conn->heap_buf = machine.take_heap(&conn->heap_size);
  if (conn->heap_buf) {
    conn->data = conn->heap_buf.get();
    conn->data_storage = TRV_BUF_HEAP;
  }
  return static_cast<int64_t>(conn->received_len + header_len);
}
