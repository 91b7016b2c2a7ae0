// The one connection layer of all programs: outgoing TCP and UDP connections,
// framed and plain messages with their limits, the line reader, listening,
// accepting, the plain-or-TLS decision and the allowed-peer check.
//
// Every failure stores its reason in the calling thread's last communication
// error text (trv_comms_error); callers log it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A socket handle of either platform (SOCKET on Windows, a descriptor elsewhere).
using trv_socket = std::intptr_t;
constexpr trv_socket TRV_INVALID_SOCKET = -1;

// Connection attributes: bits, so that what a listener accepts is a set of them.
constexpr int TRV_CONN_UNENCRYPTED = 1;
constexpr int TRV_CONN_TLS_PSK = 2;
constexpr int TRV_CONN_TLS_CERT = 4;

// Where `data` of a connection record lives.
constexpr int TRV_BUF_FIXED = 0;
constexpr int TRV_BUF_HEAP = 1;

// Flags of trv_comms_send and trv_comms_receive.
constexpr int TRV_SEND_FRAMED = 1;
constexpr int TRV_RECV_TO_CLOSE = 1;

// Frame: "TRVD", the version byte 1, the payload length (64-bit little-endian).
constexpr char TRV_FRAME_MAGIC[] = "TRVD";
constexpr unsigned char TRV_FRAME_VERSION = 1;
constexpr size_t TRV_FRAME_HEADER_SIZE = 13;

constexpr uint64_t TRV_MAX_FRAMED_PAYLOAD = 134217728;  // 128 MiB, accepted
constexpr uint64_t TRV_MAX_PLAIN_PAYLOAD = 16777216;    // 16 MiB, plain text stays below
constexpr size_t TRV_FIXED_BUF_SIZE = 2048;
constexpr size_t TRV_FIRST_HEAP_BUF_SIZE = 16384;
constexpr size_t TRV_SEND_BLOCK_SIZE = 16384;
constexpr size_t TRV_LINE_READ_SIZE = 2047;
constexpr size_t TRV_MAX_LINE_LENGTH = 65536;
constexpr size_t TRV_MAX_UDP_DATAGRAM = 65507;
constexpr size_t TRV_COMMS_ERROR_SIZE = 512;
constexpr int TRV_MAX_LISTEN_SOCKETS = 256;
constexpr int TRV_MAX_WATCHED_SOCKETS = 64;
constexpr size_t TRV_MAX_ALLOWED_HOSTS_TEXT = 2047;
constexpr size_t TRV_PEER_ADDR_SIZE = 128;
constexpr size_t TRV_PEER_TEXT_SIZE = 256;

// A TLS session; the TLS layer owns its contents.
struct trv_tls_session;

// One connection (or one set of listening sockets). Owned by the thread that uses
// it. Copying a record copies its sockets (handles, not connections) and its
// received data; a listener thread works on its own copy of the listening record.
// Records do not close sockets when destroyed: trv_comms_close does.
struct trv_conn {
  trv_socket sock = TRV_INVALID_SOCKET;
  trv_socket saved_sock = TRV_INVALID_SOCKET;  // listening socket while one is accepted
  uint64_t received_len = 0;                   // payload bytes of the last receive
  // Bytes the accept read to tell TLS from plain text, waiting in pending_buf from
  // pending_pos on until the first reads of the connection take them.
  size_t pending_pos = 0;
  size_t pending_len = 0;
  char* data = nullptr;         // payload of the last receive, zero-terminated
  char* line_cursor = nullptr;  // next unread line inside data (line reader)
  trv_tls_session* tls = nullptr;
  int conn_attr = 0;
  int timeout_sec = 0;
  // When set, no read or write of the record runs past it (see trv_comms_set_deadline).
  std::chrono::steady_clock::time_point deadline{};
  int data_storage = TRV_BUF_FIXED;
  bool is_accepted = false;
  int listen_count = 0;
  trv_socket listen_socks[TRV_MAX_LISTEN_SOCKETS];
  char fixed_buf[TRV_FIXED_BUF_SIZE];
  char pending_buf[TRV_FIXED_BUF_SIZE];
  alignas(8) unsigned char peer_addr[TRV_PEER_ADDR_SIZE];  // socket address of the accepted peer
  int peer_addr_len = 0;
  char peer_text[TRV_PEER_TEXT_SIZE];

  // The heap buffer behind `data` when data_storage is TRV_BUF_HEAP.
  std::unique_ptr<char[]> heap_buf;
  size_t heap_size = 0;

  trv_conn();
  trv_conn(const trv_conn& other);
  trv_conn& operator=(const trv_conn& other);
  ~trv_conn() = default;

  // Back to the state of a fresh record (sockets are not closed).
  void reset();
  // Drops a heap buffer; `data` points to fixed_buf again.
  void free_heap();
};

// Outgoing connections. `timeout` 0 means none. For TRV_CONN_TLS_CERT the TLS
// arguments are the required issuer and subject, for TRV_CONN_TLS_PSK the identity
// and the key.
int trv_comms_connect(trv_conn* conn, const char* source_ip, const char* host, uint16_t port, int timeout,
                      int tls_connect, const char* tls_arg1, const char* tls_arg2);
int trv_comms_udp_connect(trv_conn* conn, const char* source_ip, const char* host, uint16_t port, int timeout);

// A time-out of 0 keeps the record's time-out.
int trv_comms_send(trv_conn* conn, const char* data, uint64_t len, int flags, int timeout);
// Bytes taken from the connection (payload plus 13 when framed) or FAIL; the
// payload is in conn->data, its length in conn->received_len.
int64_t trv_comms_receive(trv_conn* conn, int flags, int timeout);
// The next line without its line end; nullptr at the end of the data or on error.
const char* trv_comms_read_line(trv_conn* conn);
// Ends an accepted connection if any, frees the heap buffer, closes `sock`.
void trv_comms_close(trv_conn* conn);

int trv_comms_udp_send(trv_conn* conn, const char* data, size_t len, int timeout);
int trv_comms_udp_receive(trv_conn* conn, int timeout);
void trv_comms_udp_close(trv_conn* conn);

// Stores the time-out and sets the socket's receive and send time-outs.
void trv_comms_set_timeout(trv_conn* conn, int seconds);

// Bounds the whole rest of an exchange, however the peer paces its bytes: every
// later read and write waits at most until `deadline` and fails as timed out once
// it has passed. A connect clears it.
void trv_comms_set_deadline(trv_conn* conn, std::chrono::steady_clock::time_point deadline);

// The calling thread's last communication error text.
const char* trv_comms_error();
// Stores the calling thread's error text, cut to 511 characters.
void trv_comms_set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Listening side (the agent only). `listen_ips`: comma-separated local addresses,
// nullptr for every address.
int trv_tcp_listen(trv_conn* conn, const char* listen_ips, uint16_t port);
// Closes every listening socket of the record.
void trv_tcp_unlisten(trv_conn* conn);
// Wakes every thread waiting in accept on the record's sockets by closing them.
void trv_tcp_shutdown_listeners(trv_conn* conn);
// Waits without limit for a connection on any listening socket and accepts it when
// its kind (TLS by the first byte 0x16, or plain) is in `allowed_attrs`.
int trv_comms_accept(trv_conn* conn, int allowed_attrs);
void trv_comms_end_accepted(trv_conn* conn);
// SUCCEED when the accepted peer matches an entry of the comma-separated list.
int trv_comms_peer_allowed(const trv_conn* conn, const char* allowed_hosts, int allow_if_empty);

// Serving many connections from one thread: accepted sockets that never block,
// single reads and writes that return at once, and one wait on all sockets.
// For a server that must not give a thread to each client (the metrics endpoint).
constexpr int64_t TRV_IO_WOULD_BLOCK = -2;

// Accepts one connection waiting on `listening` into `accepted` (its socket, non-
// blocking, the peer's address and numeric text); FAIL with the error text stored,
// also when none is waiting.
int trv_comms_accept_now(trv_socket listening, trv_conn* accepted);
// One read or write that does not wait: the byte count (0 from a read: the peer
// closed), TRV_IO_WOULD_BLOCK, or FAIL with the error text stored.
int64_t trv_comms_read_now(trv_socket sock, char* buf, size_t size);
int64_t trv_comms_write_now(trv_socket sock, const char* data, size_t size);
// Makes a socket (a listening one, for trv_comms_accept_now) non-blocking; FAIL with
// the error text stored.
int trv_comms_set_nonblocking(trv_socket sock);
// Closes a socket of trv_comms_accept_now.
void trv_comms_close_socket(trv_socket sock);

// One socket of trv_comms_poll: what is waited for, and whether it is ready
// (readable or writable as asked, closed by the peer or failed).
struct trv_poll_socket {
  trv_socket sock = TRV_INVALID_SOCKET;
  bool for_write = false;
  bool ready = false;
};
// Waits up to `milliseconds` for any of the sockets: the number ready (0 when none),
// or FAIL with the error text stored.
int trv_comms_poll(trv_poll_socket* sockets, size_t count, int milliseconds);

// What the TLS layer lends the connection layer. Until it is installed, TLS
// connections cannot be made and an accepted TLS connection is refused.
struct trv_tls_ops {
  int (*connect)(trv_conn* conn, int tls_connect, const char* arg1, const char* arg2, std::string* error);
  int (*accept)(trv_conn* conn, int allowed_attrs, std::string* error);
  // Bytes moved, or -1 with the error text.
  int64_t (*recv)(trv_conn* conn, char* buf, size_t size, std::string* error);
  int64_t (*send)(trv_conn* conn, const char* buf, size_t len, std::string* error);
  void (*end_session)(trv_conn* conn);
};
void trv_comms_set_tls_ops(const trv_tls_ops* ops);
const trv_tls_ops* trv_comms_tls_ops();

// The receive state machine, driven by the bytes of successive reads; it needs no
// socket. Each read puts at most read_room() bytes at read_target() and reports
// them with consume(); 0 bytes means the peer closed.
class trv_receive_machine {
 public:
  enum class outcome {
    reading,          // wants more bytes
    complete,         // payload() holds the message, zero-terminated
    too_large,        // framed length above 128 MiB
    shorter,          // framed payload ended before its length
    longer,           // more framed payload than its length
    plain_too_long,   // plain text reached 16 MiB
  };

  // `fixed_buf` holds TRV_FIXED_BUF_SIZE bytes and is used as the first buffer.
  trv_receive_machine(char* fixed_buf, bool read_to_close);

  char* read_target();
  size_t read_room() const;
  // Takes the `count` bytes just written at read_target(); returns the outcome so far.
  outcome consume(size_t count);
  // Copies at most read_room() bytes from `bytes`, consumes them and returns how many
  // were taken (for callers that have the bytes already).
  size_t feed(const char* bytes, size_t size, outcome* result);

  outcome result() const { return result_; }
  bool framed() const { return header_len_ != 0; }
  uint64_t expected_len() const { return expected_len_; }  // announced length when framed
  uint64_t payload_len() const { return fixed_len_ + heap_len_; }
  size_t header_len() const { return header_len_; }
  // The payload; valid when the outcome is complete.
  char* payload() { return heap_ ? heap_.get() : fixed_; }
  // Bytes held in the heap buffer now (0 while the fixed buffer suffices).
  size_t heap_capacity() const { return heap_size_; }
  // Hands over the heap buffer (nullptr when none) and its size.
  std::unique_ptr<char[]> take_heap(size_t* size);

 private:
  enum class state { expect_header, header_found, framed_payload, unframed, read_to_close, request };

  outcome finish();
  outcome after_read(size_t count);
  outcome unframed_step(size_t count);
  void move_fixed_to_heap(size_t offset, size_t count);
  void append_to_heap(const char* bytes, size_t count);
  const char* text() const { return heap_ ? heap_.get() : fixed_; }

  char* fixed_;
  bool read_to_close_;
  state state_ = state::expect_header;
  outcome result_ = outcome::reading;
  size_t fixed_len_ = 0;
  uint64_t heap_len_ = 0;
  std::unique_ptr<char[]> heap_;
  size_t heap_size_ = 0;
  uint64_t expected_len_ = TRV_MAX_PLAIN_PAYLOAD;
  size_t header_len_ = 0;
};
