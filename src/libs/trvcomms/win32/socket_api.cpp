// Windows sockets 2.2.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "socket_api.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/stop_request.h"

namespace trv_net {

namespace {

// Puts Winsock behind system-neutral types: addresses travel as raw bytes with a length and a
// family, and sockets as trv_socket. startup has to succeed before the other calls; resolve then
// yields addresses for open_socket, bind_socket and connect_socket. Option setters return 0 or the
// Winsock code, while most other calls return a failure value and put the code in *error, which
// error_is maps to a portable kind. Waiting is done with select or WSAPoll, separately from the
// transfers.
int socket_type_of(sock_type type) { return type == sock_type::stream ? SOCK_STREAM : SOCK_DGRAM; }

SOCKET handle(trv_socket sock) { return static_cast<SOCKET>(sock); }

const sockaddr* as_sockaddr(const sock_address& address) {
  return reinterpret_cast<const sockaddr*>(address.storage);
}

// Keeps the family twice: the system's constant for creating sockets, and 4 or 6 for portable
// code, with 0 for any other family.
void fill_family(sock_address* address) {
  const int family = reinterpret_cast<const sockaddr*>(address->storage)->sa_family;
  address->system_family = family;
  address->family = family == AF_INET ? 4 : family == AF_INET6 ? 6 : 0;
}

// FIONBIO takes 1 for non-blocking, hence the inversion. The error code is left in WSAGetLastError
// for the caller to fetch.
int set_blocking(SOCKET sock, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(sock, FIONBIO, &non_blocking) == 0 ? 0 : -1;
}

int set_timeout_option(trv_socket sock, int option, int milliseconds) {
  // Winsock takes these two time-outs as a DWORD of milliseconds, not as the timeval used on POSIX
  // systems.
  const DWORD value = static_cast<DWORD>(milliseconds);
  return setsockopt(handle(sock), SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof(value)) == 0
             ? 0
             : WSAGetLastError();
}

std::string connect_error_text(int error) {
  if (error == WSAECONNREFUSED) return "Connection refused.";
  if (error == WSAETIMEDOUT) return "A connection timeout occurred.";
  return system_error_text(static_cast<unsigned long>(error));
}

std::mutex startup_lock;
bool started = false;

}  // namespace

// Repeated and concurrent calls start Winsock once, since the flag is read and set under the lock.
// After a failure the flag stays false and the next call tries again.
bool startup(int* error) {
  std::lock_guard<std::mutex> guard(startup_lock);
  if (started) return true;
  WSADATA info;
  // WSAStartup returns its error directly; WSAGetLastError can't be relied on before it has
  // succeeded.
  const int rc = WSAStartup(MAKEWORD(2, 2), &info);
  if (rc != 0) {
    *error = rc;
    return false;
  }
  started = true;
  return true;
}

// Returns 0 or the getaddrinfo code, with the list emptied first, so a failed lookup leaves no old
// addresses behind.
int resolve(const char* host, const char* port, sock_type type, unsigned flags, std::vector<sock_address>* out) {
  out->clear();
  addrinfo hints{};
  addrinfo* hints_ptr = nullptr;
  // Without hints the socket type and the other two flags have no effect.
  if ((flags & resolve_no_hints) == 0) {
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socket_type_of(type);
    if (flags & resolve_numeric_host) hints.ai_flags |= AI_NUMERICHOST;
    if (flags & resolve_passive) hints.ai_flags |= AI_PASSIVE;
    hints_ptr = &hints;
  }
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(host, port, hints_ptr, &result);
  if (rc != 0) return rc;
  for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    // An address that would overrun the fixed storage is left out, not cut short.
    if (ai->ai_addrlen > sizeof(sock_address::storage)) continue;
    sock_address address;
    memcpy(address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = static_cast<int>(ai->ai_addrlen);
    fill_family(&address);
    out->push_back(address);
  }
  freeaddrinfo(result);
  return 0;
}

std::string resolver_error_text(int code) {
  // For example "[0x2AF9] Host unknown" has its "] " at index 7, so 9 characters are erased and
  // "Host unknown" remains. Text without such a prefix is returned unchanged.
  std::string text = system_error_text(static_cast<unsigned long>(code));
  // The system text without its "[0x...] " code prefix: the caller shows the code.
  if (const size_t end = text.find("] "); text.rfind("[0x", 0) == 0 && end != std::string::npos) {
    text.erase(0, end + 2);
  }
  return text;
}

trv_socket open_socket(const sock_address& address, sock_type type, int* error) {
  const SOCKET sock = socket(address.system_family, socket_type_of(type), 0);
  if (sock == INVALID_SOCKET) {
    *error = WSAGetLastError();
    return TRV_INVALID_SOCKET;
  }
  // Child processes (commands the agent starts) must not inherit the socket.
  SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
  return static_cast<trv_socket>(sock);
}

// An invalid socket is skipped, so this can be called for a connection that never opened or was
// already reset.
void close_socket(trv_socket sock) {
  if (sock != TRV_INVALID_SOCKET) closesocket(handle(sock));
}

// Ends both directions but keeps the handle, which still has to be released with close_socket.
void shutdown_socket(trv_socket sock) { shutdown(handle(sock), SD_BOTH); }

int bind_socket(trv_socket sock, const sock_address& address, int* error) {
  if (bind(handle(sock), as_sockaddr(address), address.length) == 0) return SUCCEED;
  *error = WSAGetLastError();
  return FAIL;
}

int set_receive_timeout(trv_socket sock, int milliseconds) { return set_timeout_option(sock, SO_RCVTIMEO, milliseconds); }

int set_send_timeout(trv_socket sock, int milliseconds) { return set_timeout_option(sock, SO_SNDTIMEO, milliseconds); }

int set_nonblocking(trv_socket sock) {
  return set_blocking(handle(sock), false) == 0 ? 0 : WSAGetLastError();
}

int set_no_delay(trv_socket sock) {
  const BOOL on = TRUE;
  return setsockopt(handle(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on)) == 0
             ? 0
             : WSAGetLastError();
}

// Connects in non-blocking mode so that the time-out and a stop request can end the attempt. On
// failure the reason is in *error_text and the socket stays open for the caller to close; blocking
// mode is restored only on success.
int connect_socket(trv_socket sock, const sock_address& address, int timeout, std::string* error_text) {
  const SOCKET s = handle(sock);
  if (set_blocking(s, false) != 0) {
    *error_text = system_error_text(static_cast<unsigned long>(WSAGetLastError()));
    return FAIL;
  }
  if (connect(s, as_sockaddr(address), address.length) == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    // WSAEWOULDBLOCK is the usual answer here: the connection is under way and its outcome comes
    // from the wait below.
    if (error != WSAEWOULDBLOCK) {
      *error_text = connect_error_text(error);
      return FAIL;
    }
  }
  // Waited for in short slices, so that a stop request ends the wait.
  fd_set writable;
  fd_set failed;
  // select overwrites both sets, so they are filled again for each slice. Winsock reports a
  // refused or failed connect in the exception set, not as writable, so watching only the writable
  // set would turn a refusal into a time-out.
  const trv_wait_end end = trv_wait_watching_stop(trv_wait_limit(timeout), [&](int slice_ms) {
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit{};
    limit.tv_sec = static_cast<long>(slice_ms / 1000);
    // A slice of 1500 ms becomes 1 second and 500000 microseconds.
    limit.tv_usec = static_cast<long>((slice_ms % 1000) * 1000);
    // Winsock ignores the first argument of select, which is why it is 0.
    return select(0, nullptr, &writable, &failed, &limit);
  });
  if (end == trv_wait_end::stopped) {
    *error_text = stopped_text();
    return FAIL;
  }
  if (end == trv_wait_end::failed) {
    *error_text = system_error_text(static_cast<unsigned long>(WSAGetLastError()));
    return FAIL;
  }
  if (end == trv_wait_end::timed_out) {
    *error_text = connect_error_text(WSAETIMEDOUT);
    return FAIL;
  }
  if (FD_ISSET(s, &failed)) {
    int pending = 0;
    int length = sizeof(pending);
    // The wait shows only that the connect failed; SO_ERROR holds the reason.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) == SOCKET_ERROR) {
      *error_text = "Cannot obtain error code: " + system_error_text(static_cast<unsigned long>(WSAGetLastError()));
    } else {
      *error_text = connect_error_text(pending);
    }
    return FAIL;
  }
  if (!FD_ISSET(s, &writable)) {
    *error_text = connect_error_text(WSAETIMEDOUT);
    return FAIL;
  }
  if (set_blocking(s, true) != 0) {
    *error_text = system_error_text(static_cast<unsigned long>(WSAGetLastError()));
    return FAIL;
  }
  return SUCCEED;
}

// Returns 1 when ready, 0 at the time-out and -1 with *error on failure. A socket in the exception
// set also counts as ready, so the caller's next send or receive brings out the actual error.
int wait_ready(trv_socket sock, bool for_write, int milliseconds, int* error) {
  fd_set ready_set;
  fd_set failed;
  FD_ZERO(&ready_set);
  FD_ZERO(&failed);
  FD_SET(handle(sock), &ready_set);
  FD_SET(handle(sock), &failed);
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = (milliseconds % 1000) * 1000;
  const int ready = select(0, for_write ? nullptr : &ready_set, for_write ? &ready_set : nullptr, &failed, &limit);
  if (ready == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  // select counts a socket once per set, so one found in both gives 2; the result is folded to 1.
  return ready > 0 ? 1 : 0;
}

int64_t send_some(trv_socket sock, const char* data, size_t size, int* error) {
  // Winsock takes an int length, so larger sizes are capped and the caller has to continue from
  // the returned count. Of 3000000000 bytes at most 2147483647 go out in one call, leaving at
  // least 852516353.
  const int chunk = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  const int sent = send(handle(sock), data, chunk, 0);
  if (sent == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return sent;
}

// Winsock has no per-call non-blocking flag, and switching the socket's mode back
// and forth would cost more than the wait it spares.
int64_t send_now(trv_socket, const char*, size_t, int* error) {
  *error = WSAEWOULDBLOCK;
  return -1;
}

// Returns how many entries are ready, 0 at the time-out, or -1, in which case the ready fields are
// left untouched.
int poll_sockets(poll_entry* entries, size_t count, int milliseconds, int* error) {
  std::vector<WSAPOLLFD> waiting(count);
  for (size_t i = 0; i < count; ++i) {
    waiting[i].fd = handle(entries[i].sock);
    waiting[i].events = static_cast<SHORT>(entries[i].for_write ? POLLWRNORM : POLLRDNORM);
    waiting[i].revents = 0;
  }
  const int ready = WSAPoll(waiting.data(), static_cast<ULONG>(waiting.size()), milliseconds);
  if (ready == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  // Any returned event counts, including an error or hang-up that wasn't asked for, so a broken
  // socket is handed to the caller instead of being waited on again.
  for (size_t i = 0; i < count; ++i) entries[i].ready = waiting[i].revents != 0;
  return ready;
}

// Reports "would block" without touching the socket, as send_now does, which sends plain_transfer
// on to its waiting path.
int64_t receive_now(trv_socket, char*, size_t, int* error) {
  *error = WSAEWOULDBLOCK;
  return -1;
}

// On a stream, 0 means the peer has closed its side, so callers must tell it apart from -1.
int64_t receive_some(trv_socket sock, char* buf, size_t size, int* error) {
  const int chunk = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  const int received = recv(handle(sock), buf, chunk, 0);
  if (received == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return received;
}

const char* exclusive_address_option() { return "SO_EXCLUSIVEADDRUSE"; }

// Has to be set before the bind. It keeps another socket from taking the same address and port,
// even one that uses SO_REUSEADDR.
int set_exclusive_address(trv_socket sock, const sock_address&) {
  const BOOL on = TRUE;
  return setsockopt(handle(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof(on)) ==
                 0
             ? 0
             : WSAGetLastError();
}

int listen_socket(trv_socket sock, int* error) {
  if (listen(handle(sock), SOMAXCONN) == 0) return SUCCEED;
  *error = WSAGetLastError();
  return FAIL;
}

// Blocks without a time limit and returns an index into socks, not a socket. If several are ready
// the lowest index wins; the others stay pending and are found by a later call.
int wait_for_connection(const trv_socket* socks, int count, int* error) {
  fd_set readable;
  FD_ZERO(&readable);
  for (int i = 0; i < count; ++i) FD_SET(handle(socks[i]), &readable);
  if (select(0, &readable, nullptr, nullptr, nullptr) == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (FD_ISSET(handle(socks[i]), &readable)) return i;
  }
  *error = WSAEWOULDBLOCK;
  return -1;
}

trv_socket accept_socket(trv_socket listening, sock_address* peer, int* error) {
  int length = sizeof(peer->storage);
  const SOCKET sock = accept(handle(listening), reinterpret_cast<sockaddr*>(peer->storage), &length);
  if (sock == INVALID_SOCKET) {
    *error = WSAGetLastError();
    return TRV_INVALID_SOCKET;
  }
  // A length outside the storage is recorded as 0, so later calls can't read past the stored
  // bytes.
  peer->length = length > 0 && length <= static_cast<int>(sizeof(peer->storage)) ? length : 0;
  fill_family(peer);
  // The new socket is kept from child processes here too, as in open_socket.
  SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
  return static_cast<trv_socket>(sock);
}

// Accepted sockets block: a receive or send that waits must end at the time-out.
bool accepted_sockets_need_timeouts() { return true; }

int peer_address(trv_socket sock, sock_address* address, int* error) {
  int length = sizeof(address->storage);
  if (getpeername(handle(sock), reinterpret_cast<sockaddr*>(address->storage), &length) != 0) {
    *error = WSAGetLastError();
    return FAIL;
  }
  address->length = length;
  fill_family(address);
  return SUCCEED;
}

// NI_NUMERICHOST formats the address itself, so no name lookup can delay the call. Returns 0 or
// the getnameinfo code.
int numeric_host(const sock_address& address, char* text, size_t size) {
  return getnameinfo(as_sockaddr(address), address.length, text, static_cast<DWORD>(size), nullptr, 0,
                     NI_NUMERICHOST);
}

// Copies 4 bytes for IPv4 or 16 for IPv6 in network order. For another family the result keeps its
// initial values.
ip_bytes address_bytes(const sock_address& address) {
  ip_bytes ip;
  const int family = as_sockaddr(address)->sa_family;
  if (family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(address.storage);
    ip.family = 4;
    memcpy(ip.bytes, &in4->sin_addr, 4);
  } else if (family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.storage);
    ip.family = 6;
    memcpy(ip.bytes, &in6->sin6_addr, 16);
  }
  return ip;
}

int64_t send_datagram(trv_socket sock, const char* data, size_t size, int* error) {
  // No destination is given, so the socket must already be connected to its peer.
  const int sent = sendto(handle(sock), data, static_cast<int>(size), 0, nullptr, 0);
  if (sent == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return sent;
}

int64_t receive_datagram(trv_socket sock, char* buf, size_t size, int* error) {
  // The sender isn't returned. A datagram larger than size makes recvfrom fail with WSAEMSGSIZE,
  // so a cut-off message isn't passed on as whole.
  const int received = recvfrom(handle(sock), buf, static_cast<int>(size), 0, nullptr, nullptr);
  if (received == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return received;
}

// Lets portable code test for a condition without knowing Winsock numbers; a code that doesn't
// match the asked kind gives false.
bool error_is(int error, sock_error kind) {
  switch (kind) {
    case sock_error::interrupted: return error == WSAEINTR;
    case sock_error::family_unsupported: return error == WSAEAFNOSUPPORT;
    case sock_error::address_in_use: return error == WSAEADDRINUSE;
    case sock_error::connection_refused: return error == WSAECONNREFUSED;
    case sock_error::timed_out: return error == WSAETIMEDOUT;
    case sock_error::would_block: return error == WSAEWOULDBLOCK;
  }
  return false;
}

std::string error_text(int error) { return system_error_text(static_cast<unsigned long>(error)); }

int family_unsupported_code() { return WSAEAFNOSUPPORT; }

}  // namespace trv_net
