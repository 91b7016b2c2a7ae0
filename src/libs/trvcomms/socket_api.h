// What the connection layer needs from the platform's sockets. Each call that
// fails leaves its error code in `*error` (the value of WSAGetLastError or errno);
// error_is() classifies a code and error_text() describes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trv/comms.h"

namespace trv_net {

enum class sock_type { stream, datagram };

enum class sock_error {
  interrupted,          // the call may be repeated
  family_unsupported,   // the system lacks the address family
  address_in_use,
  connection_refused,
  timed_out,
  would_block,          // nothing to take now (another thread accepted the connection)
};

// A socket address as the resolver returned it; `family` is 4, 6 or 0 (other).
struct sock_address {
  alignas(8) unsigned char storage[TRV_PEER_ADDR_SIZE] = {};
  int length = 0;
  int family = 0;
  int system_family = 0;  // the platform's own family value, for socket()
};

// The address bytes of an IPv4 or IPv6 socket address (IPv4 in the first four).
struct ip_bytes {
  int family = 0;  // 4, 6 or 0
  unsigned char bytes[16] = {};
};

// Starts the socket library (Winsock 2.2); true when it is usable. Harmless when repeated.
bool startup(int* error);

enum resolve_flags : unsigned {
  resolve_any = 0,
  resolve_numeric_host = 1,  // no name lookup
  resolve_passive = 2,       // addresses to bind a listening socket to
  resolve_no_hints = 4,      // family and socket type open (type ignored)
};
// Resolves `host` (nullptr: any local address with resolve_passive) and `port`
// (nullptr: none). Returns 0 or the resolver's own code.
int resolve(const char* host, const char* port, sock_type type, unsigned flags, std::vector<sock_address>* out);
std::string resolver_error_text(int code);

trv_socket open_socket(const sock_address& address, sock_type type, int* error);
void close_socket(trv_socket sock);
void shutdown_socket(trv_socket sock);

int bind_socket(trv_socket sock, const sock_address& address, int* error);
// Receive and send time-outs in milliseconds; 0 or the error code of each.
int set_receive_timeout(trv_socket sock, int milliseconds);
int set_send_timeout(trv_socket sock, int milliseconds);
// Sends small writes at once instead of holding them for the peer's acknowledgement;
// 0 or the error code.
int set_no_delay(trv_socket sock);
// Makes the socket non-blocking: 0, or the error code.
int set_nonblocking(trv_socket sock);

// Non-blocking connect, waiting at most `timeout` seconds (0: no limit). Returns
// SUCCEED with the socket blocking again, or FAIL with the reason in `*error_text`.
int connect_socket(trv_socket sock, const sock_address& address, int timeout, std::string* error_text);

// One send or receive; the byte count, or -1 with `*error`.
int64_t send_some(trv_socket sock, const char* data, size_t size, int* error);
int64_t receive_some(trv_socket sock, char* buf, size_t size, int* error);
// The same without waiting: -1 with a would_block `*error` when the call would wait.
// Where the system has no per-call form, they always say so and the caller waits.
int64_t send_now(trv_socket sock, const char* data, size_t size, int* error);
int64_t receive_now(trv_socket sock, char* buf, size_t size, int* error);

// Listening sockets. The name of the option that keeps the address to this socket
// alone, and the call that sets it (0 or the error code).
const char* exclusive_address_option();
int set_exclusive_address(trv_socket sock, const sock_address& address);
int listen_socket(trv_socket sock, int* error);
// Waits without limit until one of the sockets has a connection; its index, or -1.
int wait_for_connection(const trv_socket* socks, int count, int* error);
// Accepts one connection and stores the peer's address in `*peer` (length 0 when the
// system gave none), which spares asking for it afterwards.
trv_socket accept_socket(trv_socket listening, sock_address* peer, int* error);
// Whether an accepted socket needs the receive and send time-out options. It does
// not where it is non-blocking: every call is then tried without waiting and then
// waits in the connection layer with the connection's own time-out.
bool accepted_sockets_need_timeouts();
int peer_address(trv_socket sock, sock_address* address, int* error);
// The numeric host text of an address; 0 or the resolver's code.
int numeric_host(const sock_address& address, char* text, size_t size);

ip_bytes address_bytes(const sock_address& address);

// Datagrams to and from the connected peer.
int64_t send_datagram(trv_socket sock, const char* data, size_t size, int* error);
int64_t receive_datagram(trv_socket sock, char* buf, size_t size, int* error);

bool error_is(int error, sock_error kind);
std::string error_text(int error);

// Tests replace how sockets are made, to stand for a system that lacks a family.
using socket_opener = trv_socket (*)(const sock_address& address, sock_type type, int* error);
void set_socket_opener(socket_opener opener);  // nullptr: the system's
trv_socket make_socket(const sock_address& address, sock_type type, int* error);
// The error code of a missing address family on this platform.
int family_unsupported_code();

// The reason given when a stop request ended a wait before it finished.
inline const char* stopped_text() { return "the program is stopping"; }

// Waits up to `milliseconds` for the socket to become readable (or writable, or
// failed): 1 when it is, 0 when not yet, -1 with `*error`.
int wait_ready(trv_socket sock, bool for_write, int milliseconds, int* error);

// One socket of a wait on many: what is waited for, and what was found.
struct poll_entry {
  trv_socket sock = TRV_INVALID_SOCKET;
  bool for_write = false;  // writable instead of readable
  bool ready = false;      // readable (or writable), closed or failed
};
// Waits up to `milliseconds` until one of the sockets is ready: the number of ready
// entries (0 when none in time), or -1 with `*error`.
int poll_sockets(poll_entry* entries, size_t count, int milliseconds, int* error);

}  // namespace trv_net
