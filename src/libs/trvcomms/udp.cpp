// Datagrams to and from the connected peer (the NTP probe).
#include <cstring>

#include "comms_internal.h"
#include "socket_api.h"
#include "trv/common.h"

// Sends or receives one datagram on a connection and turns socket failures into an error text and
// FAIL. A receive first drops the previous message, then leaves a NUL-terminated one in the fixed
// buffer or, when it doesn't fit there, on the heap. A non-zero time-out is set on the connection
// before the transfer, while zero keeps the current one.
int trv_comms_udp_send(trv_conn* conn, const char* data, size_t len, int timeout) {
  if (timeout != 0) trv_comms_set_timeout(conn, timeout);
  int error = 0;
  if (trv_net::send_datagram(conn->sock, data, len, &error) < 0) {
    trv_comms_set_error("sendto() failed: %s", trv_net::error_text(error).c_str());
    return FAIL;
  }
  return SUCCEED;
}

int trv_comms_udp_receive(trv_conn* conn, int timeout) {
  conn->free_heap();
  conn->received_len = 0;
  conn->line_cursor = nullptr;
  if (timeout != 0) trv_comms_set_timeout(conn, timeout);

  std::unique_ptr<char[]> datagram(new char[TRV_MAX_UDP_DATAGRAM + 1]);
  int error = 0;
  const int64_t n = trv_net::receive_datagram(conn->sock, datagram.get(), TRV_MAX_UDP_DATAGRAM, &error);
  if (n < 0) {
    trv_comms_set_error("recvfrom() failed: %s", trv_net::error_text(error).c_str());
    return FAIL;
  }
  const size_t size = static_cast<size_t>(n);
  // Strictly less, because the terminator needs one more byte: a datagram of exactly
  // TRV_FIXED_BUF_SIZE bytes goes to the heap.
  if (size < TRV_FIXED_BUF_SIZE) {
    memcpy(conn->fixed_buf, datagram.get(), size);
  } else {
    conn->heap_buf.reset(new char[size + 1]);
    conn->heap_size = size + 1;
    memcpy(conn->heap_buf.get(), datagram.get(), size);
    conn->data = conn->heap_buf.get();
    conn->data_storage = TRV_BUF_HEAP;
  }
  conn->data[size] = '\0';
  conn->received_len = size;
  return SUCCEED;
}

void trv_comms_udp_close(trv_conn* conn) {
  conn->free_heap();
  conn->received_len = 0;
  trv_net::close_socket(conn->sock);
  conn->sock = TRV_INVALID_SOCKET;
}
