// A listening record on a free port of a loopback address, for tests that need a
// server side. Ports are taken from a range that depends on the process, and each
// open starts further on, so parallel runs rarely meet and a port just closed is
// not handed out again at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "trv/common.h"
#include "trv/comms.h"
#include "trv/platform.h"

namespace trv_test {

class listening_port {
 public:
  listening_port() = default;
  listening_port(const listening_port&) = delete;
  listening_port& operator=(const listening_port&) = delete;
  ~listening_port() { close(); }

  // Opens `address` (a list of local addresses, or nullptr for all).
  // Ports 12000 to 19999: below the systems' ephemeral ranges, where outgoing
  // connections could hold a port on one address only, and apart from the ports
  // the black-box tests give the agents they start (20000 and up).
  bool open(const char* address) {
    static std::atomic<unsigned> opened{0};
    const unsigned base = static_cast<unsigned>(trv_process_id() * 7 % 8000) + opened++ * 101;
    for (unsigned i = 0; i < 200; ++i) {
      port_ = static_cast<uint16_t>(12000 + (base + i * 37) % 8000);
      if (trv_tcp_listen(&record_, address, port_) == SUCCEED) return true;
    }
    port_ = 0;
    return false;
  }
  void close() { trv_tcp_unlisten(&record_); }

  trv_conn& record() { return record_; }
  uint16_t port() const { return port_; }

 private:
  trv_conn record_;
  uint16_t port_ = 0;
};

}  // namespace trv_test
