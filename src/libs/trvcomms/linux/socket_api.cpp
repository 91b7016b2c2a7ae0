// BSD sockets. Sends never raise SIGPIPE; IPv6 listening sockets take IPv6 only, so
// that the IPv4 and IPv6 addresses of one port are separate sockets as on Windows.
#include "socket_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/stop_request.h"

namespace trv_net {

namespace {

// Wraps the BSD socket calls so that callers see plain integers and byte-array addresses. An
// address comes in as raw bytes from resolve(), accept_socket() or peer_address(), and
// fill_family() derives its family fields, which opening a socket and choosing its options then
// use. Error codes are taken from errno before another call can overwrite it. In the timed waits
// an interrupting signal counts as nothing ready yet, which lets callers wait in slices and look
// for a stop request in between.
int socket_type_of(sock_type type) { return type == sock_type::stream ? SOCK_STREAM : SOCK_DGRAM; }

int fd(trv_socket sock) { return static_cast<int>(sock); }

const sockaddr* as_sockaddr(const sock_address& address) {
  return reinterpret_cast<const sockaddr*>(address.storage);
}

// The storage must already hold a socket address, since its sa_family is read here. AF_INET gives
// 4, AF_INET6 gives 6 and anything else 0, while system_family keeps the raw value for socket().
void fill_family(sock_address* address) {
  const int family = reinterpret_cast<const sockaddr*>(address->storage)->sa_family;
  address->system_family = family;
  address->family = family == AF_INET ? 4 : family == AF_INET6 ? 6 : 0;
}

int set_blocking(int sock, bool blocking) {
  const int flags = fcntl(sock, F_GETFL, 0);
  if (flags == -1) return -1;
  // F_SETFL replaces the whole set of status flags, so the bit is changed in the flags just read;
  // writing O_NONBLOCK alone would drop the others.
  return fcntl(sock, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

int set_timeout_option(trv_socket sock, int option, int milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  // The remainder goes into microseconds, which must stay below one million: 1500 ms becomes 1 s
  // and 500000 us. Zero milliseconds gives an all-zero timeval, which means no time-out.
  tv.tv_usec = (milliseconds % 1000) * 1000;
  return setsockopt(fd(sock), SOL_SOCKET, option, &tv, sizeof(tv)) == 0 ? 0 : errno;
}

std::string connect_error_text(int error) {
  if (error == ECONNREFUSED) return "Connection refused.";
  if (error == ETIMEDOUT) return "A connection timeout occurred.";
  return system_error_text(static_cast<unsigned long>(error));
}

}  // namespace

bool startup(int* error) {
  *error = 0;
  return true;
}

int resolve(const char* host, const char* port, sock_type type, unsigned flags, std::vector<sock_address>* out) {
  out->clear();
  addrinfo hints{};
  addrinfo* hints_ptr = nullptr;
  // With resolve_no_hints the pointer stays null, so getaddrinfo may return any family and socket
  // type, and the numeric-host and passive flags have no effect.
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
    // An address too big for the fixed storage is left out, as copying it would run past the
    // array.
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
  // EAI_SYSTEM means that the reason is in errno, so this must be called right after the failed
  // resolve(), before another call changes errno.
  if (code == EAI_SYSTEM) return system_error_text(static_cast<unsigned long>(errno));
  return gai_strerror(code);
}

trv_socket open_socket(const sock_address& address, sock_type type, int* error) {
  // Close-on-exec is set as the descriptor is created, so that a fork and exec in another thread
  // cannot inherit it in between.
  const int sock = socket(address.system_family, socket_type_of(type) | SOCK_CLOEXEC, 0);
  if (sock == -1) {
    *error = errno;
    return TRV_INVALID_SOCKET;
  }
  return sock;
}

void close_socket(trv_socket sock) {
  if (sock != TRV_INVALID_SOCKET) close(fd(sock));
}

// Ends both directions but keeps the descriptor, so close_socket() must still follow. On Linux it
// also wakes a thread blocked in accept() on this socket, which the single-listener case of
// wait_for_connection() relies on.
void shutdown_socket(trv_socket sock) { shutdown(fd(sock), SHUT_RDWR); }

int bind_socket(trv_socket sock, const sock_address& address, int* error) {
  if (bind(fd(sock), as_sockaddr(address), static_cast<socklen_t>(address.length)) == 0) return SUCCEED;
  *error = errno;
  return FAIL;
}

int set_receive_timeout(trv_socket sock, int milliseconds) { return set_timeout_option(sock, SO_RCVTIMEO, milliseconds); }

int set_send_timeout(trv_socket sock, int milliseconds) { return set_timeout_option(sock, SO_SNDTIMEO, milliseconds); }

int set_nonblocking(trv_socket sock) {
  return set_blocking(fd(sock), false) == 0 ? 0 : errno;
}

int set_no_delay(trv_socket sock) {
  const int on = 1;
  return setsockopt(fd(sock), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 0 : errno;
}

// Starts the attempt, waits for the socket to turn writable, then asks it for the outcome. On FAIL
// the socket stays open, possibly still non-blocking, and closing it is left to the caller.
int connect_socket(trv_socket sock, const sock_address& address, int timeout, std::string* error_text) {
  const int s = fd(sock);
  if (set_blocking(s, false) == -1) {
    *error_text = system_error_text(static_cast<unsigned long>(errno));
    return FAIL;
  }
  // EINPROGRESS is the normal answer: the attempt goes on in the background. An immediate success
  // takes the same path, as poll() then finds the socket writable at once.
  if (connect(s, as_sockaddr(address), static_cast<socklen_t>(address.length)) == -1 && errno != EINPROGRESS) {
    *error_text = connect_error_text(errno);
    return FAIL;
  }
  // Waited for in short slices, so that a stop request ends the wait.
  pollfd waiting{s, POLLOUT, 0};
  int poll_error = 0;
  const trv_wait_end end = trv_wait_watching_stop(trv_wait_limit(timeout), [&](int slice_ms) {
    const int ready = poll(&waiting, 1, slice_ms);
    // A signal only cuts this slice short, and 0 reads as not ready yet. Other errors are saved at
    // once, because errno may have changed when the wait returns.
    if (ready == -1 && errno == EINTR) return 0;
    if (ready == -1) poll_error = errno;
    return ready;
  });
  if (end == trv_wait_end::stopped) {
    *error_text = stopped_text();
    return FAIL;
  }
  if (end == trv_wait_end::timed_out) {
    *error_text = connect_error_text(ETIMEDOUT);
    return FAIL;
  }
  if (end == trv_wait_end::failed) {
    *error_text = system_error_text(static_cast<unsigned long>(poll_error));
    return FAIL;
  }
  // A finished attempt makes the socket writable; its outcome is the pending error.
  int pending = 0;
  socklen_t length = sizeof(pending);
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &length) == -1) {
    *error_text = "Cannot obtain error code: " + system_error_text(static_cast<unsigned long>(errno));
    return FAIL;
  }
  // Being ready does not mean being connected: a refused attempt also ends the poll, and its
  // ECONNREFUSED shows up only here.
  if (pending != 0) {
    *error_text = connect_error_text(pending);
    return FAIL;
  }
  if (set_blocking(s, true) == -1) {
    *error_text = system_error_text(static_cast<unsigned long>(errno));
    return FAIL;
  }
  return SUCCEED;
}

int wait_ready(trv_socket sock, bool for_write, int milliseconds, int* error) {
  if (sock == TRV_INVALID_SOCKET) {  // poll() would skip it and wait the whole time
    *error = EBADF;
    return -1;
  }
  pollfd waiting{fd(sock), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  const int ready = poll(&waiting, 1, milliseconds);
  if (ready == -1) {
    if (errno == EINTR) return 0;
    *error = errno;
    return -1;
  }
  // poll() reports a descriptor that is not open as an event, not as a failure, so it becomes
  // EBADF here. A hang-up or socket error still counts as ready.
  if (ready == 1 && (waiting.revents & POLLNVAL) != 0) {
    *error = EBADF;
    return -1;
  }
  return ready;
}

int poll_sockets(poll_entry* entries, size_t count, int milliseconds, int* error) {
  std::vector<pollfd> waiting(count);
  for (size_t i = 0; i < count; ++i) {
    waiting[i] = pollfd{fd(entries[i].sock), static_cast<short>(entries[i].for_write ? POLLOUT : POLLIN), 0};
  }
  const int ready = poll(waiting.data(), waiting.size(), milliseconds);
  if (ready == -1) {
    if (errno == EINTR) return 0;
    *error = errno;
    return -1;
  }
  // Any event counts, including errors and hang-ups, so that a broken socket is not waited on
  // again. After an interrupted or failed poll() the entries keep their earlier flags, so read
  // them only when the result is positive.
  for (size_t i = 0; i < count; ++i) entries[i].ready = waiting[i].revents != 0;
  return ready;
}

int64_t send_some(trv_socket sock, const char* data, size_t size, int* error) {
  // May take fewer bytes than given, leaving the rest to the caller. With MSG_NOSIGNAL a closed
  // connection shows as EPIPE instead of a signal.
  const ssize_t sent = send(fd(sock), data, size, MSG_NOSIGNAL);
  if (sent == -1) *error = errno;
  return sent;
}

int64_t send_now(trv_socket sock, const char* data, size_t size, int* error) {
  const ssize_t sent = send(fd(sock), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent == -1) *error = errno;
  return sent;
}

int64_t receive_now(trv_socket sock, char* buf, size_t size, int* error) {
  // On a stream, 0 means that the peer has closed, while a mere lack of data gives -1 with EAGAIN,
  // even on a blocking socket.
  const ssize_t received = recv(fd(sock), buf, size, MSG_DONTWAIT);
  if (received == -1) *error = errno;
  return received;
}

int64_t receive_some(trv_socket sock, char* buf, size_t size, int* error) {
  const ssize_t received = recv(fd(sock), buf, size, 0);
  if (received == -1) *error = errno;
  return received;
}

const char* exclusive_address_option() { return "SO_REUSEADDR"; }

int set_exclusive_address(trv_socket sock, const sock_address& address) {
  // Another listener on the same port is refused here by default; the option only
  // lets a restarted agent bind while old connections linger in TIME_WAIT.
  const int on = 1;
  if (setsockopt(fd(sock), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return errno;
  // Without this option an IPv6 wildcard socket could also claim the IPv4 side of the port, and
  // the separate IPv4 bind would fail with EADDRINUSE. It must be set before bind().
  if (address.system_family == AF_INET6 &&
      setsockopt(fd(sock), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
    return errno;
  }
  return 0;
}

int listen_socket(trv_socket sock, int* error) {
  if (listen(fd(sock), SOMAXCONN) == 0) return SUCCEED;
  *error = errno;
  return FAIL;
}

int wait_for_connection(const trv_socket* socks, int count, int* error) {
  if (count <= 0) {  // nothing to wait for: fail as select() does, instead of waiting forever
    *error = EINVAL;
    return -1;
  }
  // One socket needs no separate wait: the blocking accept that follows waits by
  // itself, wakes one thread per connection instead of all of them, and returns
  // when the socket is shut down for the stop.
  if (count == 1) return 0;
  std::vector<pollfd> waiting(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) waiting[static_cast<size_t>(i)] = pollfd{fd(socks[i]), POLLIN, 0};
  for (;;) {
    const int ready = poll(waiting.data(), waiting.size(), -1);
    if (ready > 0) break;
    if (ready == -1 && errno != EINTR) {
      *error = errno;
      return -1;
    }
  }
  // When several are ready the lowest index wins, and the others stay pending for a later call. A
  // failed socket is returned too, so that accept reports the reason.
  for (int i = 0; i < count; ++i) {
    if (waiting[static_cast<size_t>(i)].revents != 0) return i;
  }
  *error = EAGAIN;
  return -1;
}

trv_socket accept_socket(trv_socket listening, sock_address* peer, int* error) {
  for (;;) {
    socklen_t length = sizeof(peer->storage);
    const int sock =
        accept4(fd(listening), reinterpret_cast<sockaddr*>(peer->storage), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (sock != -1) {
      // The system reports the full address size even when it had to cut the address. Such a
      // length becomes 0, which makes trv_comms_accept() ask peer_address() instead.
      peer->length = length <= sizeof(peer->storage) ? static_cast<int>(length) : 0;
      fill_family(peer);
      return sock;
    }
    if (errno != EINTR) {
      *error = errno;
      return TRV_INVALID_SOCKET;
    }
  }
}

// Accepted sockets are non-blocking (accept_socket above).
bool accepted_sockets_need_timeouts() { return false; }

int peer_address(trv_socket sock, sock_address* address, int* error) {
  socklen_t length = sizeof(address->storage);
  if (getpeername(fd(sock), reinterpret_cast<sockaddr*>(address->storage), &length) != 0) {
    *error = errno;
    return FAIL;
  }
  address->length = static_cast<int>(length);
  fill_family(address);
  return SUCCEED;
}

int numeric_host(const sock_address& address, char* text, size_t size) {
  return getnameinfo(as_sockaddr(address), static_cast<socklen_t>(address.length), text,
                     static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST);
}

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
  const ssize_t sent = sendto(fd(sock), data, size, MSG_NOSIGNAL, nullptr, 0);
  if (sent == -1) *error = errno;
  return sent;
}

int64_t receive_datagram(trv_socket sock, char* buf, size_t size, int* error) {
  // A datagram longer than the buffer is cut and its rest lost; 0 is an empty datagram, not a
  // close.
  const ssize_t received = recvfrom(fd(sock), buf, size, 0, nullptr, nullptr);
  if (received == -1) *error = errno;
  return received;
}

bool error_is(int error, sock_error kind) {
  switch (kind) {
    case sock_error::interrupted: return error == EINTR;
    case sock_error::family_unsupported: return error == EAFNOSUPPORT;
    case sock_error::address_in_use: return error == EADDRINUSE;
    case sock_error::connection_refused: return error == ECONNREFUSED;
    case sock_error::timed_out: return error == ETIMEDOUT;
    // Both names have one value on Linux, but POSIX allows them to differ.
    case sock_error::would_block: return error == EAGAIN || error == EWOULDBLOCK;
  }
  return false;
}

std::string error_text(int error) { return system_error_text(static_cast<unsigned long>(error)); }

int family_unsupported_code() { return EAFNOSUPPORT; }

}  // namespace trv_net
