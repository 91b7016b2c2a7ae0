// The connection record: its fresh state and copies that keep `data` and
// `line_cursor` pointing into their own record.
#include <cstring>

#include "trv/comms.h"

trv_conn::trv_conn() { reset(); }

trv_conn::trv_conn(const trv_conn& other) { *this = other; }

// Copies member by member, so a member added to the record must be added here too, or copies lose
// it. The socket handle is copied as a value: both records then name the same socket, and closing
// it through one leaves the other with a stale handle.
trv_conn& trv_conn::operator=(const trv_conn& other) {
  if (this == &other) return *this;
  sock = other.sock;
  saved_sock = other.saved_sock;
  received_len = other.received_len;
  pending_pos = other.pending_pos;
  pending_len = other.pending_len;
  tls = other.tls;
  conn_attr = other.conn_attr;
  timeout_sec = other.timeout_sec;
  deadline = other.deadline;
  data_storage = other.data_storage;
  is_accepted = other.is_accepted;
  listen_count = other.listen_count;
  memcpy(listen_socks, other.listen_socks, sizeof(listen_socks));
  memcpy(fixed_buf, other.fixed_buf, sizeof(fixed_buf));
  // Only the unread bytes are copied, at their old offset, so `pending_pos` and `pending_len` must
  // already be set.
  memcpy(pending_buf + pending_pos, other.pending_buf + pending_pos, pending_len);
  memcpy(peer_addr, other.peer_addr, sizeof(peer_addr));
  peer_addr_len = other.peer_addr_len;
  memcpy(peer_text, other.peer_text, sizeof(peer_text));

  heap_buf.reset();
  heap_size = 0;
  if (other.heap_buf) {
    heap_buf.reset(new char[other.heap_size]);
    memcpy(heap_buf.get(), other.heap_buf.get(), other.heap_size);
    heap_size = other.heap_size;
  }

  // Pointers into the other record's buffers become pointers into ours.
  const auto rebase = [&](const char* p) -> char* {
    if (p == nullptr) return nullptr;
    // The end counts as inside, since a cursor may stand just past the last byte. A pointer 10
    // bytes into the other buffer becomes one 10 bytes into ours.
    if (p >= other.fixed_buf && p <= other.fixed_buf + sizeof(other.fixed_buf)) {
      return fixed_buf + (p - other.fixed_buf);
    }
    if (other.heap_buf && p >= other.heap_buf.get() && p <= other.heap_buf.get() + other.heap_size) {
      return heap_buf.get() + (p - other.heap_buf.get());
    }
    return nullptr;
  };
  // Needs the new heap buffer in place, because heap pointers are moved into it.
  data = rebase(other.data);
  line_cursor = rebase(other.line_cursor);
  return *this;
}

// Forgets the socket handles without closing them, so an open socket must be closed first.
void trv_conn::reset() {
  sock = TRV_INVALID_SOCKET;
  saved_sock = TRV_INVALID_SOCKET;
  received_len = 0;
  pending_pos = 0;
  pending_len = 0;
  tls = nullptr;
  conn_attr = 0;
  timeout_sec = 0;
  deadline = {};
  is_accepted = false;
  listen_count = 0;
  for (trv_socket& s : listen_socks) s = TRV_INVALID_SOCKET;
  memset(fixed_buf, 0, sizeof(fixed_buf));
  memset(peer_addr, 0, sizeof(peer_addr));
  peer_addr_len = 0;
  memset(peer_text, 0, sizeof(peer_text));
  free_heap();
  line_cursor = nullptr;
}

// `data` goes back to the fixed buffer so that it does not point into freed memory. `line_cursor`
// is left as it was, so the caller must set it anew.
void trv_conn::free_heap() {
  heap_buf.reset();
  heap_size = 0;
  data = fixed_buf;
  data_storage = TRV_BUF_FIXED;
}
