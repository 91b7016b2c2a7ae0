// vfs.file.md5sum and vfs.file.cksum of one large file against the md5sum and
// cksum utilities on the same file in the same run. The file is read once before
// timing so that every reader finds it in the page cache. Its size in megabytes
// comes from TRV_BENCH_FILE_MB (default 1024); it is removed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "../src/libs/trvsysinfo/common/file_items.h"
#include "trv/settings.h"

namespace {

size_t file_megabytes() {
  const char* text = std::getenv("TRV_BENCH_FILE_MB");
  return text != nullptr && std::atoi(text) > 0 ? static_cast<size_t>(std::atoi(text)) : 1024;
}

// Writes the test file once per process and returns its path.
const std::string& big_file() {
  static const std::string path = [] {
    const std::string p = "/tmp/trv_bench_file_items.bin";
    FILE* f = std::fopen(p.c_str(), "wb");
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7 + (i >> 10)) & 0xff);
    for (size_t mb = 0; mb < file_megabytes(); ++mb) {
      block[0] = static_cast<char>(mb);
      std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
    std::system(("cat '" + p + "' > /dev/null").c_str());
    std::atexit([] { std::remove("/tmp/trv_bench_file_items.bin"); });
    return p;
  }();
  return path;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One iteration runs the utility and the item once each; the counters give both
// times and their ratio (item / utility; the goal is 1.5 or less).
void compare_with_utility(benchmark::State& state, file_item_handler item, const char* utility) {
  const std::string& path = big_file();
  trv_settings().timeout = 3600;
  double item_total = 0;
  double utility_total = 0;
  bool ok = true;
  for (auto _ : state) {
    utility_total += seconds_of([&] {
      ok &= std::system((std::string(utility) + " '" + path + "' > /dev/null").c_str()) == 0;
    });
    item_total += seconds_of([&] {
      item_request request;
      request.key = "vfs.file";
      request.add_param(path);
      item_result result;
      ok &= item(request, result, system_file_access()) == SYSINFO_RET_OK;
    });
  }
  if (!ok) state.SkipWithError("the item or the utility failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["item_s"] = item_total / n;
  state.counters["utility_s"] = utility_total / n;
  state.counters["ratio"] = item_total / utility_total;
  state.counters["MB"] = static_cast<double>(file_megabytes());
}

void BM_Md5sumAgainstUtility(benchmark::State& state) { compare_with_utility(state, vfs_file_md5sum, "md5sum"); }
void BM_CksumAgainstUtility(benchmark::State& state) { compare_with_utility(state, vfs_file_cksum, "cksum"); }

BENCHMARK(BM_Md5sumAgainstUtility)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CksumAgainstUtility)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
