// Shared pieces of the active-check tests: a log file whose messages a test can
// count, the agent settings the tests start from, a port on which nothing listens,
// and a fake server that answers framed requests on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "active/active_context.h"
#include "listening_port.h"
#include "trv/common.h"
#include "trv/comms.h"
#include "trv/log.h"
#include "trv/platform.h"
#include "trv/settings.h"
#include "trv/sysinfo.h"

namespace active_test {

namespace fs = std::filesystem;

// The settings every test starts from; a test changes what it needs.
inline void reset_settings() {
  agent_settings& s = trv_settings();
  s = agent_settings();
  s.hostname = "test-host";
  s.timeout = 3;
  s.buffer_size = 100;
  s.buffer_send = 5;
}

// A loopback port on which nothing listens: connections to it are refused at once.
inline uint16_t closed_port() {
  trv_test::listening_port port;
  return port.open("127.0.0.1") ? port.port() : 0;
}

// Accepts connections until stopped; each framed request is recorded and answered
// with what `reply` gives for it (framed), then the connection is closed.
class fake_server {
 public:
  using reply_fn = std::function<std::string(const std::string& request)>;

  bool start(reply_fn reply) {
    reply_ = std::move(reply);
    if (!listening_.open("127.0.0.1")) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  ~fake_server() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    // The server waits in accept without limit: one connection wakes it.
    trv_conn wake;
    trv_comms_connect(&wake, nullptr, "127.0.0.1", port(), 5, TRV_CONN_UNENCRYPTED, nullptr, nullptr);
    trv_comms_close(&wake);
    thread_.join();
    listening_.close();
  }

  uint16_t port() const { return listening_.port(); }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }

 private:
  void serve() {
    trv_conn conn = listening_.record();
    while (!stopping_) {
      if (trv_comms_accept(&conn, TRV_CONN_UNENCRYPTED) != SUCCEED) continue;
      if (!stopping_) {
        trv_comms_set_timeout(&conn, 5);
        if (trv_comms_receive(&conn, 0, 5) != FAIL) {
          const std::string request(conn.data, conn.received_len);
          {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(request);
          }
          const std::string answer = reply_(request);
          trv_comms_send(&conn, answer.data(), answer.size(), TRV_SEND_FRAMED, 5);
        }
      }
      trv_comms_end_accepted(&conn);
    }
  }

  trv_test::listening_port listening_;
  reply_fn reply_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<std::string> requests_;
};

// A test with its own log file (warnings and errors, or debug when asked) and
// fresh settings; the metric registry is built once for the process.
class ActiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool registry_built = [] {
      build_metric_registry();
      return true;
    }();
    (void)registry_built;
    reset_settings();
    // Parameterised tests have a "/" in their names: one folder each all the same.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = c == '/' ? '_' : c;
    folder_ = fs::temp_directory_path() / ("tarvos-active-" + std::to_string(trv_process_id()) + "-" + name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    log_path_ = (folder_ / "agent.log").string();
    open_log(LOGTO_FILE, log_level(), log_path_.c_str(), 0);
  }

  void TearDown() override {
    close_log();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  virtual int log_level() const { return LEVEL_WARNING; }

  std::string log_text() const {
    std::ifstream in(log_path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // How often `text` appears in the log.
  int log_count(const std::string& text) const {
    const std::string log = log_text();
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
  }

  // How many log lines end with `text`: a message that must be the whole rest of
  // its line (the file may end its lines with "\r\n").
  int log_lines_ending_with(const std::string& text) const {
    std::istringstream log(log_text());
    int count = 0;
    for (std::string line; std::getline(log, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) ++count;
    }
    return count;
  }

  fs::path folder_;
  std::string log_path_;
};

}  // namespace active_test
