// Non-blocking sockets and short waits on BSD sockets.
#include "socket_wait.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

namespace trv_net {

// Switches a socket to non-blocking mode and waits on a single socket with a time limit, passing
// errno on when a call fails; unlike wait_ready(), the wait reports an interrupting signal as a
// failure.
int make_nonblocking(trv_socket sock) {
  const int fd = static_cast<int>(sock);
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return errno;
  return 0;
}

int wait_socket(trv_socket sock, bool for_writing, int milliseconds, int* error) {
  pollfd watched{};
  watched.fd = static_cast<int>(sock);
  watched.events = for_writing ? POLLOUT : POLLIN;
  const int rc = poll(&watched, 1, milliseconds);
  if (rc < 0) {
    *error = errno;
    return -1;
  }
  return rc > 0 ? 1 : 0;
}

}  // namespace trv_net
