// Running counts of each active server's values (delivered, dropped from a full
// buffer, waiting in the buffer), kept for the metrics endpoint. The active-check
// thread of a server writes them; any thread may read them.
#pragma once

#include <atomic>
#include <cstdint>

struct server_value_figures {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<int64_t> buffered{0};  // in the memory slots and in the persistent buffer
};

// The figures of server:port, made at first use and never freed.
server_value_figures& server_figures(const char* server, uint16_t port);
