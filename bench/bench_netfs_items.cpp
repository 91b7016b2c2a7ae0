// Cost of one interface, listening-port and file system item: each reads the
// system's tables afresh, and vfs.fs.size pays for a data thread per call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "item_bench.h"
#include "trv/fs_items.h"
#include "trv/sysinfo.h"

namespace {

void BM_net_if_in_by_address(benchmark::State& state) { evaluate_key(state, "net.if.in[127.0.0.1]"); }
void BM_net_if_list(benchmark::State& state) { evaluate_key(state, "net.if.list"); }
void BM_net_if_discovery(benchmark::State& state) { evaluate_key(state, "net.if.discovery"); }
void BM_net_tcp_listen(benchmark::State& state) { evaluate_key(state, "net.tcp.listen[1]"); }
void BM_vfs_fs_discovery(benchmark::State& state) { evaluate_key(state, "vfs.fs.discovery"); }

// A file system that answers at once: what is left is the data thread.
class instant_volume : public fs_source {
 public:
  bool read_space(const char*, fs_space& space) override {
    space = {1000, 250};
    return true;
  }
  fs_list_failure list_mounts(std::vector<fs_mount>&) override { return fs_list_failure::none; }
};

void BM_vfs_fs_size_data_thread(benchmark::State& state) {
  static instant_volume volume;
  use_fs_source(&volume);
  evaluate_key(state, "vfs.fs.size[any,pfree]");
  use_fs_source(nullptr);
}

}  // namespace

BENCHMARK(BM_net_if_in_by_address);
BENCHMARK(BM_net_if_list);
BENCHMARK(BM_net_if_discovery);
BENCHMARK(BM_net_tcp_listen);
BENCHMARK(BM_vfs_fs_discovery);
BENCHMARK(BM_vfs_fs_size_data_thread);
