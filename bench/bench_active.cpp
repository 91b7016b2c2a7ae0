// The active-check hot paths: applying a server's item list, storing values into
// the buffer (with and without eviction) and building the "agent data" upload.
#include <benchmark/benchmark.h>

#include <string>

#include "active/active_context.h"
#include "trv/comms.h"
#include "trv/log.h"
#include "trv/settings.h"

namespace {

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
}

std::string item_list(int items) {
  std::string reply = R"({"response":"success","data":[)";
  for (int i = 0; i < items; i++) {
    if (i != 0) reply += ',';
    reply += R"({"key":"vfs.fs.size[/data)" + std::to_string(i) + R"(,pfree]","delay":60,"lastlogsize":0,"mtime":0})";
  }
  return reply + "]}";
}

// The same list applied again and again, as every refresh does.
void BM_apply_item_list(benchmark::State& state) {
  quiet_setup(100, 5);
  active_check_context context;
  context.host = "127.0.0.1";
  context.port = 10051;
  init_active_metrics(context);
  const std::string reply = item_list(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_list_of_checks(context, reply.c_str()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
// The fitted complexity shows whether taking a list grows faster than its length.
BENCHMARK(BM_apply_item_list)->Arg(100)->Arg(1000)->Arg(10000)->Complexity();

// Values stored while sending is not due: the buffer only fills.
void BM_store_values(benchmark::State& state) {
  const int values = 1000;
  quiet_setup(65535, 3600);
  value_buffer buffer;
  init_value_buffer(buffer, 65535);
  for (auto _ : state) {
    for (int i = 0; i < values; i++) {
      process_value(buffer, "127.0.0.1", 10051, "bench-host", "system.cpu.load[all,avg1]", "0.250000", 0, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    }
    state.PauseTiming();
    buffer.count = 0;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * values);
}
BENCHMARK(BM_store_values);

// Building the upload of a full default buffer.
void BM_build_data_document(benchmark::State& state) {
  quiet_setup(static_cast<int>(state.range(0)), 3600);
  value_buffer buffer;
  init_value_buffer(buffer, static_cast<int>(state.range(0)));
  for (int i = 0; i < state.range(0); i++) {
    buffered_value& v = buffer.elements[i];
    v.host = "bench-host";
    v.key = "vfs.fs.size[/data" + std::to_string(i) + ",pfree]";
    v.value = std::to_string(i * 1.25);
    v.has_value = true;
    v.clock = 1800000000 + i;
    v.ns = 123456789;
  }
  buffer.count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    trv_json_doc doc;
    build_data_document(buffer, doc);
    benchmark::DoNotOptimize(doc.length);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_build_data_document)->Arg(100)->Arg(65535);

}  // namespace
