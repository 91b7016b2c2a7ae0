// Cost of the process items, which walk every process of the system per call, and
// of service discovery over a large stand-in service manager (the JSON building and
// the per-service queries, without the system's own cost).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "item_bench.h"
#include "trv/proc_items.h"
#include "trv/service_items.h"
#include "trv/sysinfo.h"

namespace {

void BM_proc_num_all(benchmark::State& state) { evaluate_key(state, "proc.num"); }
// Every process's owner is read.
void BM_proc_num_by_user(benchmark::State& state) { evaluate_key(state, "proc.num[,nobody]"); }
// The benchmark program itself on Linux, whose 16-character name also costs the
// look-up of the full name; on Windows the walk alone (the name lacks ".exe").
void BM_proc_info_wkset_self(benchmark::State& state) { evaluate_key(state, "proc_info[bench_proc_items,wkset,sum]"); }

class many_services : public service_manager {
 public:
  class handle : public service_handle {
   public:
    bool query_state(uint32_t& state) override {
      state = SERVICE_STATE_RUNNING;
      return true;
    }
    bool query_config(service_config& config, std::string&) override {
      config = {"Display name of a service", "C:\\Windows\\system32\\svchost.exe -k netsvcs", "LocalSystem",
                SERVICE_START_AUTO};
      return true;
    }
    bool query_description(std::string& description, std::string&) override {
      description = "A description of some length, \"quoted\" in places, as services have them.";
      return true;
    }
    bool is_delayed() override { return false; }
  };

  std::unique_ptr<service_handle> open(const std::string&, service_access) override {
    return std::make_unique<handle>();
  }
  std::optional<std::string> key_name_of(const std::string&) override { return std::nullopt; }
  bool enumerate(std::vector<service_status_entry>& services) override {
    for (int i = 0; i < 300; ++i) services.push_back({"Service" + std::to_string(i), "Display", SERVICE_STATE_RUNNING});
    return true;
  }
};

std::unique_ptr<service_manager> open_many() { return std::make_unique<many_services>(); }

void BM_service_discovery_300(benchmark::State& state) {
  item_request request;
  for (auto _ : state) {
    item_result result;
    service_discovery_with(open_many, request, result);
    benchmark::DoNotOptimize(result.string_value.size());
  }
}

}  // namespace

BENCHMARK(BM_proc_num_all);
BENCHMARK(BM_proc_num_by_user);
BENCHMARK(BM_proc_info_wkset_self);
BENCHMARK(BM_service_discovery_300);
