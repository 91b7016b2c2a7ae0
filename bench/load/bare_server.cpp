// The reference a passive listener is measured against: the least a server can do
// for a connection-per-request protocol. N threads (1: a single accept loop) accept
// on one loopback listening socket, read the request once, send the framed reply "1"
// in one write and close. No peer check, no parsing, no time-outs.
//
// usage: bare_server PORT THREADS   (runs until killed)
//
// A measurement tool of the comparison script, for Linux only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// "TRVD", version 1, payload length 1 (little-endian 64-bit), then "1".
constexpr char kReply[] = "TRVD\x01\x01\x00\x00\x00\x00\x00\x00\x00"
                          "1";

void serve(int listening) {
  char request[2048];
  for (;;) {
    const int s = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    if (recv(s, request, sizeof(request), 0) > 0) send(s, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL);
    close(s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bare_server PORT THREADS\n");
    return 2;
  }
  const int port = atoi(argv[1]);
  const int threads = atoi(argv[2]);
  if (port <= 0 || port > 65535 || threads < 1 || threads > 256) {
    fprintf(stderr, "bad port or thread count\n");
    return 2;
  }
  const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listening, SOMAXCONN) != 0) {
    perror("bare_server: bind/listen");
    return 1;
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back(serve, listening);
  for (std::thread& t : workers) t.join();
  return 0;
}
