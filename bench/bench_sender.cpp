// The sender's input path end to end: lines read from a file, parsed, put into
// batches of 250 and sent framed to a fake trapper on loopback that answers each.
// Reports values per second and the process's peak resident memory, which must not
// grow with the input's size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "trv/common.h"
#include "trv/comms.h"

// The sender's pieces live in the program's folder.
#include "../src/tarvos_sender/input_source.cpp"
#include "../src/tarvos_sender/sender_batch.cpp"
#include "../src/tarvos_sender/sender_input.cpp"
#include "../src/tarvos_sender/sender_line.cpp"

namespace {

// No "info": its line would be printed for every batch.
constexpr char kReply[] = R"({"response":"success"})";

// Answers every framed request on 127.0.0.1:port; runs until the process ends.
uint16_t start_fake_trapper() {
  static trv_conn listener;
  for (uint16_t port = 19051; port < 19151; ++port) {  // below the test ports (20000 up)
    if (trv_tcp_listen(&listener, "127.0.0.1", port) != SUCCEED) continue;
    std::thread([] {
      trv_conn conn = listener;
      while (trv_comms_accept(&conn, TRV_CONN_UNENCRYPTED) == SUCCEED) {
        if (trv_comms_receive(&conn, 0, 30) != FAIL) {
          trv_comms_send(&conn, kReply, sizeof(kReply) - 1, TRV_SEND_FRAMED, 30);
        }
        trv_comms_end_accepted(&conn);
      }
    }).detach();
    return port;
  }
  return 0;
}

std::string make_input(int lines) {
  const std::string path = "/tmp/trv_bench_sender_" + std::to_string(lines) + ".txt";
  FILE* f = fopen(path.c_str(), "w");
  for (int i = 0; i < lines; ++i) {
    fprintf(f, "web-%02d \"vfs.fs.size[/data %d,pfree]\" %d.%03d percent free\n", i % 50, i % 1000, i % 100,
            i % 1000);
  }
  fclose(f);
  return path;
}

// Peak resident memory of the process in kB (VmHWM), 0 when unknown.
double peak_memory_kb() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      double kb = 0;
      status >> kb;
      return kb;
    }
  }
  return 0;
}

void BM_SendInputFile(benchmark::State& state) {
  static const uint16_t port = start_fake_trapper();
  if (port == 0) {
    state.SkipWithError("no free port for the fake trapper");
    return;
  }
  const int lines = static_cast<int>(state.range(0));
  const std::string path = make_input(lines);

  sender_settings settings;
  settings.input_file = path;
  sender_target target;
  target.server = "127.0.0.1";
  target.port = port;
  target.tls_connect = TRV_CONN_UNENCRYPTED;

  int64_t values = 0;
  for (auto _ : state) {
    sender_counts counts;
    if (send_input_file(settings, target, counts) != SUCCEED) {
      state.SkipWithError("sending failed");
      break;
    }
    values += counts.values;
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
  state.counters["peak_kB"] = peak_memory_kb();
  remove(path.c_str());
}

}  // namespace

// Smaller input first, so that the peak after the large one shows any growth.
BENCHMARK(BM_SendInputFile)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
