// The log reader over a large file with a pattern that rarely matches: lines
// examined per second, next to `grep -E -c` with the same pattern on the same file
// in the same run, and the process's peak memory after reading (it must not grow
// with the size of the file). The file sizes are the arguments, in megabytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "active/active_item.h"
#include "active/log_reader.h"
#include "trv/log.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPattern = "ERROR.*timed out";

// Access log lines of about 110 bytes; one line in 50000 matches the pattern.
uint64_t write_log_file(const std::string& path, uint64_t megabytes, uint64_t& lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const uint64_t limit = megabytes * 1024 * 1024;
  uint64_t size = 0;
  lines = 0;
  char line[256];
  while (size < limit) {
    const unsigned long n = static_cast<unsigned long>(lines);
    const int length =
        n % 50000 == 49999
            ? std::snprintf(line, sizeof(line), "2026-12-14 04:%02lu:%02lu.%03lu ERROR worker-%02lu request %08lu timed out\n",
                            n / 60 % 60, n % 60, n % 1000, n % 32, n)
            : std::snprintf(line, sizeof(line),
                            "2026-12-14 04:%02lu:%02lu.%03lu INFO worker-%02lu GET /api/v1/items/%08lu 200 %lu ms "
                            "bytes=%lu\n",
                            n / 60 % 60, n % 60, n % 1000, n % 32, n, n % 977, n * 31 % 65536);
    out.write(line, length);
    size += static_cast<uint64_t>(length);
    lines++;
  }
  return size;
}

// Peak resident memory of the process in kB (Linux), or 0 where it cannot be read.
long peak_memory_kb() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
  }
  return 0;
}

// Seconds `grep -E -c` takes over the file; negative when grep cannot be run.
double grep_seconds(const std::string& path, long& matches) {
  const std::string command = std::string("grep -E -c '") + kPattern + "' '" + path + "'";
  const auto start = std::chrono::steady_clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  matches = -1;
  if (std::fscanf(pipe, "%ld", &matches) != 1) matches = -1;
  if (pclose(pipe) != 0 || matches < 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_read_large_log(benchmark::State& state) {
  static const bool opened = [] {
    open_log(LOGTO_FILE, LEVEL_NONE, "/dev/null", 0);
    return true;
  }();
  (void)opened;
  const std::string path = (fs::temp_directory_path() / "trv_bench_log_reader.log").string();
  uint64_t lines = 0;
  const uint64_t size = write_log_file(path, static_cast<uint64_t>(state.range(0)), lines);

  long values = 0;
  double reader_seconds = 0;
  for (auto _ : state) {
    log_check_run run;
    run.flags = TRV_AI_LOG;
    run.pattern = kPattern;
    run.analyse_budget = INT_MAX;
    run.send_budget = INT_MAX;
    values = 0;
    run.sink = [&](const char*, uint64_t, const int*) {
      values++;
      return 0;
    };
    log_position position;
    uint64_t sent = 0;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    if (process_log(run, path.c_str(), position, &sent, nullptr, error) != 0 || position.lastlogsize != size) {
      state.SkipWithError(("reading failed: " + error).c_str());
      break;
    }
    reader_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  long grep_matches = 0;
  const double grep = grep_seconds(path, grep_matches);
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["matches"] = static_cast<double>(values);
  state.counters["lines_per_s"] = static_cast<double>(lines) / reader_seconds;
  if (grep > 0) {
    state.counters["grep_lines_per_s"] = static_cast<double>(lines) / grep;
    // Our speed as a share of grep's: 1.0 is as fast as grep.
    state.counters["ratio_to_grep"] = grep / reader_seconds;
    if (grep_matches != values) state.SkipWithError("grep found a different number of matches");
  }
  state.counters["peak_kb"] = static_cast<double>(peak_memory_kb());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  fs::remove(path);
}
BENCHMARK(BM_read_large_log)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
