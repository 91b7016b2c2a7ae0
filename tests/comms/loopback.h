// Loopback exchanges for the connection tests: a listening record on a free port
// of a loopback address (listening_port.h), a server side that accepts once on
// its own thread, and a client side on the calling thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "listening_port.h"
#include "trv/common.h"
#include "trv/comms.h"
#include "trv/platform.h"
#include "trv/settings.h"

namespace comms_test {

// Seconds that every read, write and connect of the tests may wait.
constexpr int kTimeout = 5;
// The same for exchanges of megabytes: under Wine on a busy machine 16 MiB over
// loopback can take longer than kTimeout, and these tests are not about time-outs.
constexpr int kBulkTimeout = 120;

using trv_test::listening_port;

struct exchange_result {
  int accept_rc = FAIL;
  std::string accept_error;
  int connect_rc = FAIL;
  std::string connect_error;
};

// Accepts one connection on a copy of the listening record (as a listener thread
// does) and runs `server` on it, while the calling thread connects to `host` and
// runs `client`. Both records are closed at the end.
inline exchange_result exchange(listening_port& port, const char* host, int allowed_attrs,
                                const std::function<void(trv_conn&)>& server,
                                const std::function<void(trv_conn&)>& client, int timeout = kTimeout) {
  exchange_result result;
  trv_settings().timeout = timeout;
  trv_conn listener = port.record();
  std::thread server_thread([&] {
    result.accept_rc = trv_comms_accept(&listener, allowed_attrs);
    if (result.accept_rc == SUCCEED) {
      server(listener);
    } else {
      result.accept_error = trv_comms_error();
    }
    trv_comms_end_accepted(&listener);
  });

  trv_conn conn;
  result.connect_rc =
      trv_comms_connect(&conn, nullptr, host, port.port(), timeout, TRV_CONN_UNENCRYPTED, nullptr, nullptr);
  if (result.connect_rc == SUCCEED) {
    client(conn);
  } else {
    result.connect_error = trv_comms_error();
    // The server thread waits for a connection without limit: give it one.
    trv_conn unblock;
    trv_comms_connect(&unblock, nullptr, host, port.port(), kTimeout, TRV_CONN_UNENCRYPTED, nullptr, nullptr);
    trv_comms_close(&unblock);
  }
  trv_comms_close(&conn);
  server_thread.join();
  return result;
}

// Writes raw bytes (no frame header) from the client side.
inline void send_raw(trv_conn& conn, const std::string& bytes) {
  EXPECT_EQ(SUCCEED, trv_comms_send(&conn, bytes.data(), bytes.size(), 0, 0)) << trv_comms_error();
}

inline std::string frame_header(uint64_t length, unsigned char version = 1) {
  std::string header = "TRVD";
  header += static_cast<char>(version);
  for (int i = 0; i < 8; ++i) header += static_cast<char>((length >> (8 * i)) & 0xff);
  return header;
}

// The loopback addresses the tests run over; ::1 only where the system has it.
inline const char* loopback_name(int family) { return family == 4 ? "127.0.0.1" : "::1"; }

}  // namespace comms_test
