// The process items over a stand-in for the system: parameter rules, messages,
// name and owner selection, the four foldings and processes that vanish mid-walk.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "item_eval.h"
#include "trv/item_pass.h"
#include "trv/proc_items.h"

namespace {

using netfs_test::check_case;
using netfs_test::item_case;

struct fake_process {
  std::string name;
  std::string owner;  // empty: the owner cannot be read
  double vmsize = 0;
  bool vanishes = false;  // listed, but gone when it is read
};

class fake_processes : public process_source {
 public:
  process_walk list_processes(std::vector<process_entry>& out) override {
    ++walks;
    out.clear();
    for (size_t i = 0; i < processes.size(); ++i) out.push_back({i, processes[i].name});
    return walk;
  }
  bool names_ignore_case() override { return ignore_case; }
  bool read_owner(const process_entry& entry, std::string& user) override {
    ++owner_reads;
    const fake_process& process = processes[entry.id];
    if (process.owner.empty() || process.vanishes) return false;
    user = process.owner;
    return true;
  }
  bool has_attribute(process_attribute attribute) override { return attribute != process_attribute::gdiobj; }
  process_read read_attribute(const process_entry& entry, process_attribute attribute, double& value) override {
    const fake_process& process = processes[entry.id];
    if (process.vanishes) return process_read::skipped;
    if (attribute == process_attribute::userobj) return process_read::unavailable;
    // Each attribute gives a figure of its own, so that a mix-up shows.
    value = process.vmsize + static_cast<double>(attribute) * 1000;
    read_attributes.push_back(attribute);
    return process_read::ok;
  }

  std::vector<fake_process> processes = {
      {"svchost.exe", "SYSTEM", 100},  {"SvcHost.EXE", "LocalService", 300}, {"svchost.exe", "", 200},
      {"svchost.exe", "system", 50, true}, {"explorer.exe", "alice", 4000}, {"svchost.exe.old", "SYSTEM", 9999},
      {std::string(300, 'n') + ".exe", "alice", 7},
  };
  process_walk walk = process_walk::ok;
  bool ignore_case = true;
  int walks = 0;
  int owner_reads = 0;
  std::vector<process_attribute> read_attributes;
};

class ProcItems : public ::testing::Test {
 protected:
  void SetUp() override { use_process_source(&fake); }
  void TearDown() override { use_process_source(nullptr); }
  fake_processes fake;
};

TEST_F(ProcItems, CountsByNameIgnoringCaseAndByOwner) {
  const std::string long_name = std::string(300, 'n') + ".exe";
  const std::string long_upper = std::string(300, 'N') + ".EXE";
  const item_case cases[] = {
      {"proc.num", nullptr, RESULT_UINT64, 7},
      {"proc.num[]", nullptr, RESULT_UINT64, 7},
      {"proc.num[,]", nullptr, RESULT_UINT64, 7},
      {"proc.num[svchost.exe]", nullptr, RESULT_UINT64, 4},
      {"proc.num[SVCHOST.EXE]", nullptr, RESULT_UINT64, 4},
      {"proc.num[svchost]", nullptr, RESULT_UINT64, 0},
      {"proc.num[nosuch.exe]", nullptr, RESULT_UINT64, 0},
      // Owners compare ignoring case; an unreadable owner or a vanished process never counts.
      {"proc.num[svchost.exe,system]", nullptr, RESULT_UINT64, 1},
      {"proc.num[svchost.exe,LOCALSERVICE]", nullptr, RESULT_UINT64, 1},
      {"proc.num[svchost.exe,nobody]", nullptr, RESULT_UINT64, 0},
      {"proc.num[,alice]", nullptr, RESULT_UINT64, 2},
      {"proc.num[,SYSTEM]", nullptr, RESULT_UINT64, 2},
      {"proc.num[a,b,c]", "Too many parameters."},
  };
  for (const auto& c : cases) check_case(c);
  // A name longer than any fixed buffer still matches only itself, in full.
  EXPECT_EQ(1u, netfs_test::uint_of("proc.num[" + long_name + "]"));
  EXPECT_EQ(1u, netfs_test::uint_of("proc.num[" + long_upper + "]"));
  EXPECT_EQ(0u, netfs_test::uint_of("proc.num[" + long_name.substr(0, 255) + "]"));
}

TEST_F(ProcItems, NamesAndOwnersExactWhereTheSystemIsCaseSensitive) {
  fake.ignore_case = false;
  const item_case cases[] = {
      {"proc.num[svchost.exe]", nullptr, RESULT_UINT64, 3},
      {"proc.num[SVCHOST.EXE]", nullptr, RESULT_UINT64, 0},
      {"proc.num[,SYSTEM]", nullptr, RESULT_UINT64, 2},
      {"proc.num[,system]", nullptr, RESULT_UINT64, 0},
      {"proc_info[svchost.exe,vmsize,sum]", nullptr, RESULT_DOUBLE, 0, 300},
  };
  for (const auto& c : cases) check_case(c);
}

TEST_F(ProcItems, FoldsOneAttributeOverTheMatchingProcesses) {
  // Matching: 100, 300 and 200 (the fourth one vanishes before it is read).
  const item_case cases[] = {
      {"proc_info[svchost.exe]", nullptr, RESULT_DOUBLE, 0, 200},
      {"proc_info[svchost.exe,]", nullptr, RESULT_DOUBLE, 0, 200},
      {"proc_info[svchost.exe,vmsize,]", nullptr, RESULT_DOUBLE, 0, 200},
      {"proc_info[svchost.exe,vmsize,avg]", nullptr, RESULT_DOUBLE, 0, 200},
      {"proc_info[svchost.exe,vmsize,min]", nullptr, RESULT_DOUBLE, 0, 100},
      {"proc_info[svchost.exe,vmsize,max]", nullptr, RESULT_DOUBLE, 0, 300},
      {"proc_info[svchost.exe,vmsize,sum]", nullptr, RESULT_DOUBLE, 0, 600},
      {"proc_info[SVCHOST.EXE,wkset,sum]", nullptr, RESULT_DOUBLE, 0, 3600},
      {"proc_info[svchost.exe,cpu_time,max]", nullptr, RESULT_DOUBLE, 0, 13300},
      {"proc_info[explorer.exe,io_other_op,min]", nullptr, RESULT_DOUBLE, 0, 16000},
      // Nothing matches: zero, for every folding, without reading anything.
      {"proc_info[nosuch.exe,wkset,max]", nullptr, RESULT_DOUBLE, 0, 0},
      {"proc_info[nosuch.exe,wkset,min]", nullptr, RESULT_DOUBLE, 0, 0},
      {"proc_info[nosuch.exe,userobj,avg]", nullptr, RESULT_DOUBLE, 0, 0},
  };
  for (const auto& c : cases) check_case(c);
}

TEST_F(ProcItems, FirstFoldedValueIsTakenAsItIs) {
  // The first folded value is taken as it is, not compared with the zero start.
  fake.processes = {{"p", "u", 500}, {"p", "u", 700}};
  check_case({"proc_info[p,vmsize,min]", nullptr, RESULT_DOUBLE, 0, 500});
  fake.processes = {{"p", "u", -5}, {"p", "u", -7}};
  check_case({"proc_info[p,vmsize,max]", nullptr, RESULT_DOUBLE, 0, -5});
}

TEST_F(ProcItems, ParameterChecksComeBeforeTheWalk) {
  const item_case cases[] = {
      {"proc_info", "Invalid first parameter."},
      {"proc_info[]", "Invalid first parameter."},
      {"proc_info[,wkset]", "Invalid first parameter."},
      {"proc_info[svchost.exe,size]", "Invalid second parameter."},
      {"proc_info[svchost.exe,WKSET]", "Invalid second parameter."},
      {"proc_info[svchost.exe,wkset,median]", "Invalid third parameter."},
      {"proc_info[svchost.exe,wkset,SUM]", "Invalid third parameter."},
      {"proc_info[svchost.exe,wkset,sum,x]", "Too many parameters."},
      {"proc_info[svchost.exe,gdiobj]", "Attribute \"gdiobj\" is not supported on this platform."},
  };
  for (const auto& c : cases) check_case(c);
  EXPECT_EQ(0, fake.walks);
}

TEST_F(ProcItems, EveryAttributeNameReadsItsOwnFigure) {
  const std::pair<const char*, process_attribute> names[] = {
      {"vmsize", process_attribute::vmsize},           {"wkset", process_attribute::wkset},
      {"pf", process_attribute::pf},                   {"ktime", process_attribute::ktime},
      {"utime", process_attribute::utime},             {"io_read_b", process_attribute::io_read_b},
      {"io_read_op", process_attribute::io_read_op},   {"io_write_b", process_attribute::io_write_b},
      {"io_write_op", process_attribute::io_write_op}, {"io_other_b", process_attribute::io_other_b},
      {"io_other_op", process_attribute::io_other_op}, {"cpu_time", process_attribute::cpu_time},
  };
  fake.processes = {{"p", "u", 1}};
  for (const auto& [name, attribute] : names) {
    fake.read_attributes.clear();
    item_result result;
    ASSERT_EQ(SUCCEED, netfs_test::evaluate(std::string("proc_info[p,") + name + "]", result)) << name;
    ASSERT_EQ(1u, fake.read_attributes.size()) << name;
    EXPECT_EQ(attribute, fake.read_attributes[0]) << name;
  }
}

TEST_F(ProcItems, WalkFailuresAndMissingSystemFunctions) {
  check_case({"proc_info[svchost.exe,userobj]", "Cannot obtain process information."});
  fake.walk = process_walk::no_snapshot;
  check_case({"proc.num", "Cannot obtain system information."});
  check_case({"proc_info[svchost.exe]", "Cannot obtain system information."});
  fake.walk = process_walk::no_version;
  check_case({"proc.num[svchost.exe]", "Cannot retrieve system version."});
  check_case({"proc_info[svchost.exe]", "Cannot retrieve system version."});
}

}  // namespace

namespace {

// A source that, like the system's, lets the items of one second share a walk.
class shared_walk_processes : public fake_processes {
 public:
  bool walks_shared() override { return true; }
};

// Fifty process items in a row walk the processes once (or a few times on a machine
// so loaded that they take longer than the sharing lasts), not fifty times; a stand-in
// that does not share walks every time.
// A count that names no process nor user asks the source for the number only, which
// the system's source tells without reading every process.
class counting_processes : public fake_processes {
 public:
  int counts = 0;
  process_walk count_processes(uint64_t& count) override {
    ++counts;
    count = 123;
    return process_walk::ok;
  }
};

TEST(ProcItemsCount, ACountWithoutFiltersDoesNotWalk) {
  counting_processes counting;
  use_process_source(&counting);
  check_case({"proc.num", nullptr, RESULT_UINT64, 123});
  check_case({"proc.num[,]", nullptr, RESULT_UINT64, 123});
  EXPECT_EQ(2, counting.counts);
  EXPECT_EQ(0, counting.walks);
  check_case({"proc.num[svchost.exe]", nullptr, RESULT_UINT64, 4});
  EXPECT_EQ(1, counting.walks);
  use_process_source(nullptr);
}

// In a pass the count is asked once and each process's owner read once, whatever
// the number of items; outside a pass every item asks again.
TEST(ProcItemsPass, TheCountAndTheOwnersAreReadOncePerPass) {
  counting_processes counting;
  use_process_source(&counting);
  {
    item_pass pass;
    check_case({"proc.num", nullptr, RESULT_UINT64, 123});
    check_case({"proc.num[,]", nullptr, RESULT_UINT64, 123});
    EXPECT_EQ(1, counting.counts);
    check_case({"proc.num[svchost.exe,SYSTEM]", nullptr, RESULT_UINT64, 1});
    check_case({"proc.num[svchost.exe,localservice]", nullptr, RESULT_UINT64, 1});
    EXPECT_EQ(4, counting.owner_reads);
    check_case({"proc.num[,alice]", nullptr, RESULT_UINT64, 2});
    EXPECT_EQ(7, counting.owner_reads);
  }
  check_case({"proc.num", nullptr, RESULT_UINT64, 123});
  check_case({"proc.num[svchost.exe,SYSTEM]", nullptr, RESULT_UINT64, 1});
  EXPECT_EQ(2, counting.counts);
  EXPECT_EQ(11, counting.owner_reads);
  use_process_source(nullptr);
}

TEST(ProcItemsSharedWalk, ItemsOfOneSecondShareOneWalk) {
  shared_walk_processes shared;
  use_process_source(&shared);
  for (int i = 0; i < 25; ++i) {
    check_case({"proc.num[svchost.exe]", nullptr, RESULT_UINT64, 4});
    item_result result;
    ASSERT_EQ(SUCCEED, netfs_test::evaluate("proc_info[explorer.exe,vmsize,sum]", result));
  }
  EXPECT_GE(shared.walks, 1);
  EXPECT_LT(shared.walks, 10);

  fake_processes own;
  use_process_source(&own);
  for (int i = 0; i < 5; ++i) check_case({"proc.num[svchost.exe]", nullptr, RESULT_UINT64, 4});
  EXPECT_EQ(5, own.walks);
  use_process_source(nullptr);
}

}  // namespace
