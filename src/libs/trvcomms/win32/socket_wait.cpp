// Non-blocking sockets and short waits on Windows sockets.
#include "socket_wait.h"

#include <winsock2.h>

namespace trv_net {

int make_nonblocking(trv_socket sock) {
  u_long nonblocking = 1;
  return ioctlsocket(static_cast<SOCKET>(sock), FIONBIO, &nonblocking) == 0 ? 0 : WSAGetLastError();
}

// Returns 1 when the socket is ready and 0 when the time runs out; -1 comes with the Winsock code
// in `error`, which is left untouched otherwise.
int wait_socket(trv_socket sock, bool for_writing, int milliseconds, int* error) {
  fd_set watched;
  FD_ZERO(&watched);
  FD_SET(static_cast<SOCKET>(sock), &watched);
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  // 1500 ms becomes 1 s and 500000 microseconds.
  limit.tv_usec = (milliseconds % 1000) * 1000;
  const int rc = select(0, for_writing ? nullptr : &watched, for_writing ? &watched : nullptr, nullptr, &limit);
  if (rc == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return rc;
}

}  // namespace trv_net
