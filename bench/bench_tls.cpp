// Passive-check requests per second over loopback, plain text next to TLS with a
// pre-shared key, at 4 concurrent clients. Each request is a new connection (and,
// with TLS, a full handshake), as the exchange is: connect, send the key, read the
// framed reply, close. Four server threads answer like the agent's listeners do
// (accept with the first-byte check, one receive, one framed reply), each with its
// own TLS state.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "trv/common.h"
#include "trv/comms.h"
#include "trv/platform.h"
#include "trv/tls.h"

namespace {

constexpr int kServerThreads = 4;
constexpr int kTimeout = 30;
constexpr char kIdentity[] = "bench-psk";
constexpr char kKey[] = "8f1e5a2c7d9b3e4f60a1b2c3d4e5f60718293a4b5c6d7e8f9012a3b4c5d6e7f8";

// Writes the key file, sets the TLS settings and starts the server threads; the
// port, or 0 when none could be opened.
uint16_t start_listeners() {
  const std::string key_path =
      (std::filesystem::temp_directory_path() / ("trv_bench_tls_" + std::to_string(trv_process_id()) + ".key"))
          .string();
  FILE* f = fopen(key_path.c_str(), "w");
  if (f == nullptr) return 0;
  fprintf(f, "%s\n", kKey);
  fclose(f);
  trv_tls_settings& settings = trv_tls_config();
  settings[trv_tls_setting::psk_file] = key_path;
  settings[trv_tls_setting::psk_identity] = kIdentity;

  static trv_conn listener;
  for (uint16_t port = 31200; port < 31300; ++port) {
    if (trv_tcp_listen(&listener, "127.0.0.1", port) != SUCCEED) continue;
    for (int i = 0; i < kServerThreads; ++i) {
      std::thread([] {
        trv_tls_init_child();
        trv_conn conn = listener;
        for (;;) {
          if (trv_comms_accept(&conn, TRV_CONN_UNENCRYPTED | TRV_CONN_TLS_PSK) == SUCCEED &&
              trv_comms_receive(&conn, 0, kTimeout) != FAIL) {
            trv_comms_send(&conn, "1", 1, TRV_SEND_FRAMED, kTimeout);
          }
          trv_comms_end_accepted(&conn);
        }
      }).detach();
    }
    return port;
  }
  return 0;
}

void passive_requests(benchmark::State& state, int attr) {
  static const uint16_t port = start_listeners();
  if (port == 0) {
    state.SkipWithError("no free port for the listeners");
    return;
  }
  // Every client thread loads its own state once, as each program thread does.
  thread_local const bool loaded = (trv_tls_init_child(), true);
  (void)loaded;

  static constexpr char kRequest[] = "agent.ping";
  int64_t failures = 0;
  for (auto _ : state) {
    trv_conn conn;
    bool ok = trv_comms_connect(&conn, nullptr, "127.0.0.1", port, kTimeout, attr,
                                attr == TRV_CONN_TLS_PSK ? kIdentity : nullptr, nullptr) == SUCCEED;
    if (ok) {
      ok = trv_comms_send(&conn, kRequest, sizeof(kRequest) - 1, TRV_SEND_FRAMED, 0) == SUCCEED &&
           trv_comms_receive(&conn, 0, 0) != FAIL && conn.received_len == 1;
      trv_comms_close(&conn);
    }
    if (!ok) ++failures;
  }
  if (failures != 0) state.SkipWithError(trv_format("%lld failed requests", static_cast<long long>(failures)).c_str());
  state.SetItemsProcessed(state.iterations());
}

void BM_PassivePlain(benchmark::State& state) { passive_requests(state, TRV_CONN_UNENCRYPTED); }
void BM_PassivePsk(benchmark::State& state) { passive_requests(state, TRV_CONN_TLS_PSK); }

}  // namespace

BENCHMARK(BM_PassivePlain)->Threads(4)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PassivePsk)->Threads(4)->UseRealTime()->MinTime(3.0);
