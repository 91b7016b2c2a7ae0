// The event log items over an in-memory event log of 10000 records: records per
// second through the reading loop, the severity mapping, message assembly (message
// files with insertion strings and parameter references for the classic functions,
// publisher texts for the newer ones) and the filters, for both function families and
// for eventlog_ext include and exclude sets. Nothing is sent: the buffer is emptied
// after every check.
#include <benchmark/benchmark.h>

#include <string>

#include "../tests/support/fake_eventlog.h"
#include "active/active_context.h"
#include "active/eventlog_checks.h"
#include "trv/log.h"
#include "trv/settings.h"

namespace {

namespace fe = fake_eventlog;

// make_log builds one log in two shapes, classic records and newer channel events, and the version
// number passed through run_checks decides which shape the checks read. Each benchmark is just a
// version, an item key and a choice between the eventlog and eventlog_ext checkers. A timed
// iteration rewinds the item, runs one check over the log and then empties the buffer off the
// clock. The record count equals the line budget of one check, 1000 lines times 10 seconds =
// 10000, so a larger log would no longer be read in one go.
constexpr int kRecords = 10000;
// Larger than kRecords, so even the unfiltered item, with 10000 values, cannot fill the buffer
// within a check.
constexpr int kBufferSize = 65535;

// Service, application and audit records in turn; every record has its insertion strings.
fe::state make_log(unsigned version) {
  fe::state s;
  s.version = version;
  fe::classic_log& log = s.logs["System"];
  fe::channel& channel = s.channels["System"];
  s.sources["Service Control Manager"] = {std::string("%SystemRoot%\\system32\\scm.dll"), std::string("params.dll")};
  // missing.dll is given no messages below, so the text of event 1000 can come only from app.dll,
  // the second name in the list.
  s.sources["Application Error"] = {std::string("missing.dll;app.dll"), std::nullopt};
  // For i = 3, %1 is "Service 3" and %2 is "running"; %%1 refers to message 1 of the parameter
  // file, "as requested".
  s.message_files["%SystemRoot%\\system32\\scm.dll"][7036] = "The %1 service entered the %2 state (%%1).";
  s.message_files["params.dll"][1] = "as requested";
  s.message_files["app.dll"][1000] = "Faulting application name: %1, version: %2, time stamp: %3";
  for (int i = 0; i < kRecords; i++) {
    // i % 3 picks the record: 0 is a service warning, 1 an application error, 2 a service
    // information record. Over 10000 records that gives 3334, 3333 and 3333.
    const bool service = i % 3 != 1;
    const std::string number = std::to_string(i);
    if (service) {
      // Severity codes differ between the shapes: a warning is 2 here but 3 in the channel, an
      // error 1 but 2, while information is 4 in both.
      log.records.push_back(fe::classic(i % 3 ? 4 : 2, 7036, "Service Control Manager",
                                        {"Service " + number, i % 2 ? "running" : "stopped"}));
      channel.events.push_back(fe::newer(i + 1, i % 3 ? 4 : 3, 7036, "Service Control Manager",
                                         "The Service " + number + " service entered the running state."));
    } else {
      log.records.push_back(fe::classic(1, 1000, "Application Error", {"app" + number + ".exe", "1.0", "5f3a"}));
      channel.events.push_back(fe::newer(i + 1, 2, 1000, "Application Error",
                                         "Faulting application name: app" + number + ".exe, version: 1.0"));
    }
  }
  return s;
}

void run_checks(benchmark::State& state, unsigned version, const std::string& key, bool ext) {
  static const bool opened = [] {
    open_log(LOGTO_FILE, LEVEL_NONE, "/dev/null", 0);
    return true;
  }();
  (void)opened;
  agent_settings& settings = trv_settings();
  settings.hostname = "bench-host";
  settings.buffer_size = kBufferSize;
  settings.buffer_send = 3600;
  fe::state log = make_log(version);
  fe::system system(log);
  active_check_context context;
  context.host = "127.0.0.1";
  context.port = 1;
  init_value_buffer(context.buffer, kBufferSize);
  // An expression has four comma-separated fields, and empty ones keep their commas. "Faulting"
  // sits in the first, the message text, and ^1000$ in the last, the event id. The exclude pattern
  // covers app1.exe (i = 1) but not app4.exe (i = 4).
  regexp_list_add(context.regexps, "faults", "Faulting,,,", TRV_EXPR_EVENT_INCLUDE, ',', 1);
  regexp_list_add(context.regexps, "faults", ",,,^1000$", TRV_EXPR_EVENT_INCLUDE, ',', 1);
  regexp_list_add(context.regexps, "faults", "app1.*\\.exe,,,", TRV_EXPR_EVENT_EXCLUDE, ',', 1);
  // maxlines 1000 and an interval of 10 s: the whole log fits the budget of one check.
  add_check(context.items, key.c_str(), key.c_str(), 10, 0, 0);
  active_item& item = *context.items.front();

  int64_t records = 0;
  int64_t stored = 0;
  for (auto _ : state) {
    // Without this rewind the next iteration would resume after the last record and find nothing
    // to read.
    item.lastlogsize = 0;
    item.skip_old_data = 0;
    uint64_t sent = 0;
    std::string error;
    const int ret = ext ? check_eventlog_ext_item(context, item, system, &sent, error)
                        : check_eventlog_item(context, item, system, &sent, error);
    if (ret != SUCCEED) {
      state.SkipWithError(error.c_str());
      break;
    }
    // The item started from 0, so its final position is also the number of records read.
    records += static_cast<int64_t>(item.lastlogsize);
    stored += context.buffer.count;
    state.PauseTiming();
    // Used slots are replaced by empty values, so each iteration starts from the same state; the
    // pause keeps this cleanup out of the result.
    for (int i = 0; i < context.buffer.count; i++) context.buffer.elements[i] = buffered_value();
    context.buffer.count = 0;
    context.buffer.persistent_count = 0;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(records);
  // kIsRate divides the total by the measured time, while kAvgIterations below turns its total
  // into values stored per check.
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.counters["stored"] = benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kAvgIterations);
  regexp_list_clear(context.regexps);
  // The cache belongs to the thread, not to the context, so it has to be released separately from
  // the expression list.
  trv_regexp_release_thread_cache();
}

// All four filters are empty, which makes this the baseline for the filtered variants.
void BM_eventlog_classic_all(benchmark::State& state) { run_checks(state, 5, "eventlog[System,,,,,1000]", false); }
void BM_eventlog_classic_filtered(benchmark::State& state) {
  run_checks(state, 5, "eventlog[System,entered|Faulting,warning|error,service|application,^7036$|^1000$,1000]",
             false);
}
void BM_eventlog_newer_filtered(benchmark::State& state) {
  run_checks(state, 10, "eventlog[System,entered|Faulting,warning|error,service|application,^7036$|^1000$,1000]",
             false);
}
void BM_eventlog_ext_classic_sets(benchmark::State& state) {
  run_checks(state, 5, "eventlog_ext[System,@faults,,1000]", true);
}
void BM_eventlog_ext_newer_sets(benchmark::State& state) {
  run_checks(state, 10, "eventlog_ext[System,@faults,,1000]", true);
}

BENCHMARK(BM_eventlog_classic_all)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_eventlog_classic_filtered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_eventlog_newer_filtered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_eventlog_ext_classic_sets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_eventlog_ext_newer_sets)->Unit(benchmark::kMillisecond);

}  // namespace
