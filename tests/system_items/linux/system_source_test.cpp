// The Linux source against the test's own readings of /proc, uname(2) and utmp.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <utmp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "item_eval.h"
#include "trv/system_items.h"

namespace {

using netfs_test::evaluate;
using netfs_test::string_of;
using netfs_test::uint_of;

std::map<std::string, uint64_t> meminfo_bytes() {
  std::map<std::string, uint64_t> values;
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    char key[64];
    unsigned long long value = 0;
    if (sscanf(line.c_str(), "%63[^:]: %llu", key, &value) == 2) values[key] = value * 1024;
  }
  return values;
}

double double_of(const std::string& key) {
  item_result result;
  EXPECT_EQ(SUCCEED, evaluate(key, result)) << key;
  const double* value = result_as_double(result);
  return value != nullptr ? *value : -1;
}

// Memory figures move while the test reads them: allow 64 MiB of drift between readings.
constexpr double kMemoryDrift = 64.0 * 1024 * 1024;

TEST(LinuxSystemSource, MemoryMatchesMeminfo) {
  const auto info = meminfo_bytes();
  EXPECT_EQ(info.at("MemTotal"), uint_of("vm.memory.size[total]"));
  EXPECT_NEAR(static_cast<double>(info.at("MemAvailable")), static_cast<double>(uint_of("vm.memory.size[available]")),
              kMemoryDrift);
  EXPECT_NEAR(static_cast<double>(info.at("Cached")), static_cast<double>(uint_of("vm.memory.size[cached]")),
              kMemoryDrift);
  EXPECT_EQ(info.at("SwapTotal"), uint_of("system.swap.size[all,total]"));
  EXPECT_NEAR(static_cast<double>(info.at("SwapFree")), static_cast<double>(uint_of("system.swap.size[,free]")),
              kMemoryDrift);
  EXPECT_EQ(info.at("CommitLimit"), uint_of("vm.vmemory.size[total]"));
  EXPECT_NEAR(static_cast<double>(info.at("CommitLimit") - info.at("Committed_AS")),
              static_cast<double>(uint_of("vm.vmemory.size[available]")), kMemoryDrift);
}

TEST(LinuxSystemSource, SharesAddUp) {
  // Two readings can differ by the drift of available memory; 1 percent covers it on any host.
  EXPECT_NEAR(100.0, double_of("vm.memory.size[pused]") + double_of("vm.memory.size[pavailable]"), 1.0);
  EXPECT_NEAR(static_cast<double>(uint_of("vm.memory.size[free]")),
              static_cast<double>(uint_of("vm.memory.size[available]")), kMemoryDrift);
  EXPECT_GT(uint_of("vm.memory.size"), 0u);
}

TEST(LinuxSystemSource, UptimeMatchesProcUptime) {
  double before = 0;
  {
    std::ifstream in("/proc/uptime");
    in >> before;
  }
  const uint64_t uptime = uint_of("system.uptime");
  // Whole seconds of a reading taken after ours: at most a few seconds later on a loaded host.
  EXPECT_GE(static_cast<double>(uptime), std::floor(before));
  EXPECT_LE(static_cast<double>(uptime), before + 30.0);
}

TEST(LinuxSystemSource, UnameAndArchitecture) {
  utsname name{};
  ASSERT_EQ(0, uname(&name));
  EXPECT_EQ(std::string("Linux ") + name.nodename + " " + name.release + " " + name.version + " " + name.machine,
            string_of("system.uname"));
  EXPECT_EQ(name.machine, string_of("system.sw.arch"));
}

TEST(LinuxSystemSource, UsersMatchUtmp) {
  double users = 0;
  setutent();
  while (const utmp* entry = getutent()) {
    if (entry->ut_type == USER_PROCESS) users += 1;
  }
  endutent();
  // Sessions may start or end between the two readings.
  EXPECT_NEAR(users, double_of("system.users.num"), 2.0);
}

TEST(LinuxSystemSource, LocalTimeShapeAndEpoch) {
  for (int i = 0; i < 5; ++i) {
    const std::string local = string_of("system.localtime[local]");
    EXPECT_EQ(30u, local.size()) << local;
    EXPECT_TRUE(local[23] == ',' && (local[24] == '+' || local[24] == '-')) << local;
  }
  const uint64_t before = static_cast<uint64_t>(time(nullptr));
  const uint64_t now = uint_of("system.localtime");
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 30);
}

}  // namespace
