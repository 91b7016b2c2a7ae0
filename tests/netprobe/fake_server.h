// Small loopback servers for the probe tests: a TCP server that accepts one
// connection and runs a script on it while the test evaluates a key.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "listening_port.h"
#include "socket_api.h"
#include "trv/common.h"
#include "trv/comms.h"
#include "trv/settings.h"

namespace netprobe_test {

// Seconds a fake server waits for the probe's bytes.
constexpr int kServerTimeout = 10;

// Accepts one connection on 127.0.0.1 and runs `script` on it; the connection is
// closed when the script returns. The connection is taken as it is: the agent's
// accept would wait for the peer's first byte, and these servers speak first.
class fake_tcp_server {
 public:
  explicit fake_tcp_server(std::function<void(trv_conn&)> script) : script_(std::move(script)) {
    EXPECT_TRUE(port_.open("127.0.0.1")) << trv_comms_error();
    thread_ = std::thread([this] {
      const trv_conn& listening = port_.record();
      int error = 0;
      if (trv_net::wait_for_connection(listening.listen_socks, listening.listen_count, &error) < 0) return;
      trv_conn conn;
      trv_net::sock_address peer;
      conn.sock = trv_net::accept_socket(listening.listen_socks[0], &peer, &error);
      if (conn.sock == TRV_INVALID_SOCKET) return;
      accepted_ = true;
      if (!closing_) {
        trv_comms_set_timeout(&conn, kServerTimeout);
        script_(conn);
      }
      trv_comms_close(&conn);
    });
  }

  fake_tcp_server(const fake_tcp_server&) = delete;
  fake_tcp_server& operator=(const fake_tcp_server&) = delete;

  ~fake_tcp_server() {
    closing_ = true;
    if (!accepted_) {
      // Nobody connected (the key failed its checks): wake the accepting thread.
      trv_conn unblock;
      trv_comms_connect(&unblock, nullptr, "127.0.0.1", port(), 5, TRV_CONN_UNENCRYPTED, nullptr, nullptr);
      trv_comms_close(&unblock);
    }
    thread_.join();
  }

  uint16_t port() const { return port_.port(); }
  std::string port_text() const { return std::to_string(port()); }

 private:
  std::function<void(trv_conn&)> script_;
  trv_test::listening_port port_;
  std::thread thread_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> closing_{false};
};

// Sends raw bytes from the server side.
inline void send_text(trv_conn& conn, const std::string& bytes) {
  if (!bytes.empty()) trv_comms_send(&conn, bytes.data(), bytes.size(), 0, 0);
}

// Everything the probe sends until it closes the connection.
inline std::string read_to_close(trv_conn& conn) {
  if (trv_comms_receive(&conn, TRV_RECV_TO_CLOSE, 0) == FAIL) return "<receive failed: " + std::string(trv_comms_error()) + ">";
  return std::string(conn.data, static_cast<size_t>(conn.received_len));
}

// Sets the agent's Timeout for the time of a test.
class timeout_setting {
 public:
  explicit timeout_setting(int seconds) : saved_(trv_settings().timeout) { trv_settings().timeout = seconds; }
  ~timeout_setting() { trv_settings().timeout = saved_; }

 private:
  int saved_;
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace netprobe_test
