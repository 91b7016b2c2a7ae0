// Sockets are made through a replaceable opener so that tests can stand for a
// system that lacks an address family.
#include <atomic>

#include "socket_api.h"

namespace trv_net {

namespace {

std::atomic<socket_opener> current_opener{nullptr};

}  // namespace

void set_socket_opener(socket_opener opener) { current_opener.store(opener); }

trv_socket make_socket(const sock_address& address, sock_type type, int* error) {
  const socket_opener opener = current_opener.load();
  return opener != nullptr ? opener(address, type, error) : open_socket(address, type, error);
}

}  // namespace trv_net
