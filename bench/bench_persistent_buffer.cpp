// The persistent value buffer against the memory buffer, in one run: values stored
// per second (a batch of 1,000 values, as one pass of many items gives), and values
// uploaded per second to a server on loopback that answers every upload at once.
// Argument 0 is the memory buffer, 1 the persistent buffer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "active/persistent_queue.h"
#include "active/persistent_store.h"
#include "../tests/support/listening_port.h"
#include "trv/comms.h"
#include "trv/log.h"
#include "trv/settings.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBatch = 1000;

void quiet_setup(int buffer_size, int buffer_send) {
  static const bool opened = [] {
    open_log(LOGTO_FILE, LEVEL_NONE, "/dev/null", 0);
    return true;
  }();
  (void)opened;
  agent_settings& s = trv_settings();
  s.hostname = "bench-host";
  s.buffer_size = buffer_size;
  s.buffer_send = buffer_send;
  s.timeout = 3;
  s.persistent_buffer_period = 3600;
}

std::string fresh_file(const char* name) {
  const fs::path path = fs::temp_directory_path() / name;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix);
  return path.string();
}

void store_batch(value_buffer& buffer, uint16_t port) {
  for (int i = 0; i < kBatch; i++) {
    process_value(buffer, "127.0.0.1", port, "bench-host", "system.cpu.load[all,avg1]", "0.250000", 0, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  }
  store_pending_values(buffer);
}

// Stored while sending is not due: the memory buffer only fills; the persistent
// buffer writes one transaction per batch.
void BM_store_values(benchmark::State& state) {
  const bool persistent = state.range(0) == 1;
  quiet_setup(65535, 3600);
  persistent_store store;
  std::string error;
  if (persistent && store.open(fresh_file("trv-bench-store.db"), error) != SUCCEED) {
    state.SkipWithError(error.c_str());
    return;
  }
  value_buffer buffer;
  init_value_buffer(buffer, 65535);
  if (persistent) attach_persistent_queue(buffer, &store, "bench:1");
  for (auto _ : state) {
    store_batch(buffer, 10051);
    state.PauseTiming();
    buffer.count = 0;  // the memory buffer would be full after 65 batches
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_store_values)->Arg(0)->Arg(1);

// A server that answers every upload with success until stopped.
class answering_server {
 public:
  bool start() {
    if (!listening_.open("127.0.0.1")) return false;
    port_ = listening_.port();
    thread_ = std::thread([this] {
      trv_conn conn = listening_.record();
      while (!stopping_) {
        if (trv_comms_accept(&conn, TRV_CONN_UNENCRYPTED) != SUCCEED) continue;
        if (!stopping_ && trv_comms_receive(&conn, 0, 5) != FAIL) {
          const char reply[] = R"({"response":"success","info":"processed"})";
          trv_comms_send(&conn, reply, sizeof(reply) - 1, TRV_SEND_FRAMED, 5);
        }
        trv_comms_end_accepted(&conn);
      }
    });
    return true;
  }
  ~answering_server() {
    stopping_ = true;
    trv_conn wake;
    trv_comms_connect(&wake, nullptr, "127.0.0.1", port_, 5, TRV_CONN_UNENCRYPTED, nullptr, nullptr);
    trv_comms_close(&wake);
    if (thread_.joinable()) thread_.join();
    listening_.close();
  }
  uint16_t port() const { return port_; }

 private:
  trv_test::listening_port listening_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// A batch stored and then uploaded in deliveries of BufferSize (1,000) values.
void BM_store_and_upload(benchmark::State& state) {
  const bool persistent = state.range(0) == 1;
  quiet_setup(kBatch, 1);
  answering_server server;
  if (!server.start()) {
    state.SkipWithError("no listening socket");
    return;
  }
  persistent_store store;
  std::string error;
  if (persistent && store.open(fresh_file("trv-bench-upload.db"), error) != SUCCEED) {
    state.SkipWithError(error.c_str());
    return;
  }
  value_buffer buffer;
  init_value_buffer(buffer, kBatch);
  if (persistent) attach_persistent_queue(buffer, &store, "bench:1");
  for (auto _ : state) {
    // The memory buffer sends itself when it is full; the last batch leaves the store
    // with one full delivery, sent here.
    store_batch(buffer, server.port());
    buffer.lastsent = 0;
    send_buffer(buffer, "127.0.0.1", server.port());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_store_and_upload)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
