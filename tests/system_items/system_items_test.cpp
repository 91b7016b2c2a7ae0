// The host items over a stand-in for the system: every parameter rule, message and
// piece of arithmetic, the same on every platform.
#include <gtest/gtest.h>

#include <string>

#include "item_eval.h"
#include "trv/item_pass.h"
#include "trv/system_items.h"

namespace {

using netfs_test::check_case;
using netfs_test::item_case;

// Answers from plain public fields that a test can change between evaluations. A reading fills its
// output even when its flag makes it report failure, so an item that ignored the status would show
// the ordinary number instead of the expected message.
class fake_system : public system_source {
 public:
  bool read_memory(physical_memory& out) override {
    // Counted before the status is decided, so failed readings are included; the pass test depends
    // on that.
    ++memory_reads;
    out = memory;
    return memory_ok;
  }
  bool read_cached(uint64_t& bytes) override {
    bytes = cached;
    return cached_ok;
  }
  bool read_swap(swap_space& out) override {
    ++swap_reads;
    out = swap;
    return swap_ok;
  }
  bool read_virtual_memory(virtual_memory& out) override {
    out = vmemory;
    return vmemory_ok;
  }
  // The counter is handed over as an item_result, so the fake can supply either a number or a text
  // and the item has to cope with both. On failure the result is left untouched.
  bool read_uptime(item_result& counter) override {
    if (!uptime_ok) return false;
    if (uptime_text) {
      set_result_text(counter, *uptime_text);
    } else {
      // The default 12345.9 is a fraction on purpose: system.uptime must give the whole number
      // 12345, cut and not rounded.
      set_result_double(counter, uptime);
    }
    return true;
  }
  std::string read_uname() override { return "Testix node 1.0 #1 x86_64"; }
  std::optional<std::string> read_architecture() override { return architecture; }
  uint64_t read_time() override { return 1700000000; }
  local_time read_local_time() override { return time; }

  // Total first, then available: used is 4000 - 1000 = 3000, so pused is 75 and pavailable is 25.
  physical_memory memory{4000, 1000};
  bool memory_ok = true;
  // Equal to no other figure here, so a value taken from the wrong reading shows up.
  uint64_t cached = 777;
  bool cached_ok = true;
  // Total, then free: used is 2000 - 500 = 1500 and pfree is 25.
  swap_space swap{2000, 500};
  bool swap_ok = true;
  virtual_memory vmemory{8000, 2000};
  bool vmemory_ok = true;
  double uptime = 12345.9;
  // Once set, this replaces the number in uptime.
  std::optional<std::string> uptime_text;
  bool uptime_ok = true;
  std::optional<std::string> architecture = "x64";
  // Calendar values as printed, with the full year and months counted from 1, then milliseconds
  // and the zone as sign, hours and minutes. It formats as 2024-03-05,14:07:09.123,+01:00.
  local_time time{2024, 3, 5, 14, 7, 9, 123, '+', 1, 0};
  int memory_reads = 0;
  int swap_reads = 0;
};

// Puts the fake in place of the system source for one test. The framework builds a new fixture for
// each test, so changed fields and reading counts never carry over.
class SystemItems : public ::testing::Test {
 protected:
  void SetUp() override { use_system_source(&fake); }
  // The source is held by pointer and fake is destroyed with the fixture, so the pointer has to be
  // withdrawn first.
  void TearDown() override { use_system_source(nullptr); }
  fake_system fake;
};

TEST_F(SystemItems, ParametersAndMessages) {
  // A row holds the key and the expected message, or a null message followed by the result kind
  // and the integer, floating-point or string value. Empty parameters select the default, but a
  // trailing comma already counts as one more parameter: vm.memory.size[] gives the total while
  // vm.memory.size[total,] is refused. Names are case-sensitive, so Total and UTC fail.
  const item_case cases[] = {
      {"vm.memory.size", nullptr, RESULT_UINT64, 4000},
      {"vm.memory.size[]", nullptr, RESULT_UINT64, 4000},
      {"vm.memory.size[total]", nullptr, RESULT_UINT64, 4000},
      {"vm.memory.size[free]", nullptr, RESULT_UINT64, 1000},
      {"vm.memory.size[available]", nullptr, RESULT_UINT64, 1000},
      {"vm.memory.size[used]", nullptr, RESULT_UINT64, 3000},
      {"vm.memory.size[pused]", nullptr, RESULT_DOUBLE, 0, 75.0},
      {"vm.memory.size[pavailable]", nullptr, RESULT_DOUBLE, 0, 25.0},
      {"vm.memory.size[cached]", nullptr, RESULT_UINT64, 777},
      {"vm.memory.size[shared]", "Invalid first parameter."},
      {"vm.memory.size[Total]", "Invalid first parameter."},
      {"vm.memory.size[total,]", "Too many parameters."},

      {"system.swap.size", nullptr, RESULT_UINT64, 2000},
      {"system.swap.size[,total]", nullptr, RESULT_UINT64, 2000},
      {"system.swap.size[all,free]", nullptr, RESULT_UINT64, 500},
      {"system.swap.size[all,used]", nullptr, RESULT_UINT64, 1500},
      {"system.swap.size[,pfree]", nullptr, RESULT_DOUBLE, 0, 25.0},
      {"system.swap.size[c:,free]", "Invalid first parameter."},
      {"system.swap.size[all,avail]", "Invalid second parameter."},
      {"system.swap.size[all,free,x]", "Too many parameters."},

      {"vm.vmemory.size", nullptr, RESULT_UINT64, 8000},
      {"vm.vmemory.size[total]", nullptr, RESULT_UINT64, 8000},
      {"vm.vmemory.size[used]", nullptr, RESULT_UINT64, 6000},
      {"vm.vmemory.size[available]", nullptr, RESULT_UINT64, 2000},
      {"vm.vmemory.size[pavailable]", nullptr, RESULT_DOUBLE, 0, 25.0},
      {"vm.vmemory.size[pused]", nullptr, RESULT_DOUBLE, 0, 75.0},
      {"vm.vmemory.size[free]", "Invalid first parameter."},
      {"vm.vmemory.size[total,]", "Too many parameters."},

      {"system.uptime", nullptr, RESULT_UINT64, 12345},
      {"system.uptime[]", "Item does not allow parameters."},
      {"system.uname", nullptr, RESULT_STRING, 0, 0, "Testix node 1.0 #1 x86_64"},
      {"system.sw.arch", nullptr, RESULT_STRING, 0, 0, "x64"},

      {"system.localtime", nullptr, RESULT_UINT64, 1700000000},
      {"system.localtime[utc]", nullptr, RESULT_UINT64, 1700000000},
      {"system.localtime[local]", nullptr, RESULT_STRING, 0, 0, "2024-03-05,14:07:09.123,+01:00"},
      {"system.localtime[UTC]", "Invalid first parameter."},
      {"system.localtime[utc,]", "Too many parameters."},
  };
  for (const item_case& c : cases) check_case(c);
}

TEST_F(SystemItems, FailingSourcesGiveTheirMessages) {
  fake.memory_ok = fake.cached_ok = fake.swap_ok = fake.vmemory_ok = fake.uptime_ok = false;
  // The architecture has no status flag; an empty optional is its way of failing.
  fake.architecture.reset();
  const item_case cases[] = {
      {"vm.memory.size[cached]", "Cannot obtain system information."},
      {"vm.memory.size", "Cannot obtain system information."},
      {"system.swap.size", "Cannot obtain system information."},
      {"vm.vmemory.size", "Cannot obtain system information."},
      {"system.uptime", "Cannot obtain system information."},
      {"system.sw.arch", "Unknown processor architecture."},
      // Parameter checks come before the system is asked.
      {"system.swap.size[c:]", "Invalid first parameter."},
  };
  for (const item_case& c : cases) check_case(c);
}

// The memory and swap items of one pass read the system once; a failed reading is
// not kept, and outside a pass every item reads.
TEST_F(SystemItems, ThePassesItemsShareOneReading) {
  {
    // The pass lasts as long as this object, so the enclosing braces decide where sharing ends.
    item_pass pass;
    // Three memory and three swap items in different modes: what is shared is the whole reading,
    // not the value of one key.
    for (const char* key : {"vm.memory.size[total]", "vm.memory.size[available]", "vm.memory.size[pused]",
                            "system.swap.size[,free]", "system.swap.size[,pfree]", "system.swap.size"}) {
      item_result result;
      EXPECT_EQ(SUCCEED, netfs_test::evaluate(key, result)) << key;
    }
    check_case({"vm.memory.size[total]", nullptr, RESULT_UINT64, 4000});
    // Four memory items have been evaluated by now, all served by the first reading.
    EXPECT_EQ(1, fake.memory_reads);
    EXPECT_EQ(1, fake.swap_reads);
  }
  // The pass has ended, so these two evaluations read once each: 1 + 2 = 3.
  check_case({"vm.memory.size[total]", nullptr, RESULT_UINT64, 4000});
  check_case({"vm.memory.size[total]", nullptr, RESULT_UINT64, 4000});
  EXPECT_EQ(3, fake.memory_reads);

  item_pass pass;
  fake.memory_ok = false;
  // This failed reading is the fourth. Were it kept for the pass, the next item would fail as well
  // although the source works again.
  check_case({"vm.memory.size", "Cannot obtain system information."});
  fake.memory_ok = true;
  check_case({"vm.memory.size[total]", nullptr, RESULT_UINT64, 4000});
  // The successful retry within the same pass is the fifth reading.
  EXPECT_EQ(5, fake.memory_reads);
}

TEST_F(SystemItems, ZeroTotalsGiveNoShare) {
  // A share of a zero total would divide by zero, and each item settles that differently: the
  // memory shares are refused as an invalid parameter, free swap counts as 100 percent, and
  // virtual memory reports missing system information. Plain amounts stay valid and give 0.
  fake.memory = {0, 0};
  fake.swap = {0, 0};
  fake.vmemory = {0, 0};
  const item_case cases[] = {
      {"vm.memory.size[pused]", "Invalid first parameter."},
      {"vm.memory.size[pavailable]", "Invalid first parameter."},
      {"vm.memory.size[used]", nullptr, RESULT_UINT64, 0},
      {"system.swap.size[,total]", nullptr, RESULT_UINT64, 0},
      {"system.swap.size[,pfree]", nullptr, RESULT_DOUBLE, 0, 100.0},
      {"vm.vmemory.size[pused]", "Cannot obtain system information."},
  };
  for (const item_case& c : cases) check_case(c);
}

TEST_F(SystemItems, SwapFreeIsCappedAtTotal) {
  // Free exceeds the total here. Without the cap, used would be 100 - 250 in unsigned arithmetic
  // and wrap to a huge number; with it, used is 100 - 100 = 0.
  fake.swap = {100, 250};
  check_case({"system.swap.size[,free]", nullptr, RESULT_UINT64, 100});
  check_case({"system.swap.size[,used]", nullptr, RESULT_UINT64, 0});
}

TEST_F(SystemItems, UptimeThatIsNotAnUnsignedNumber) {
  // The reading itself succeeds, so the message must come from converting the text and not from a
  // failed source.
  fake.uptime_text = "n/a";
  check_case({"system.uptime", "Invalid result. Unsigned integer is expected."});
}

TEST(SwapFromPageFile, IsThePageFileBeyondPhysicalMemory) {
  // Both memory figures are taken off the page file figures: 6000 - 4000 = 2000 total and 1500 -
  // 1000 = 500 free.
  swap_space swap = swap_from_page_file(4000, 1000, 6000, 1500);
  EXPECT_EQ(2000u, swap.total);
  EXPECT_EQ(500u, swap.free);
  // A page file no larger than memory: no swap at all.
  swap = swap_from_page_file(4000, 1000, 4000, 900);
  EXPECT_EQ(0u, swap.total);
  // 900 - 1000 would fall below zero, which an unsigned value cannot hold; the result stops at 0.
  EXPECT_EQ(0u, swap.free);
  // Free beyond the total is capped.
  swap = swap_from_page_file(4000, 100, 4100, 3000);
  EXPECT_EQ(100u, swap.total);
  // The subtraction gives 3000 - 100 = 2900 free, more than the 100 in total, so the total is
  // returned.
  EXPECT_EQ(100u, swap.free);
}

TEST(LocalTime, FormatHasThirtyCharacters) {
  // Small values check the zero padding, such as 6 milliseconds printed as 006. The length is
  // fixed: 10 for the date, 12 for the time, 6 for the offset and 2 commas make 30.
  const local_time times[] = {
      {1999, 12, 31, 23, 59, 59, 999, '-', 12, 0},
      {2024, 1, 2, 3, 4, 5, 6, '+', 5, 45},
      {2038, 6, 1, 0, 0, 0, 0, '+', 0, 0},
  };
  EXPECT_EQ("1999-12-31,23:59:59.999,-12:00", format_local_time(times[0]));
  EXPECT_EQ("2024-01-02,03:04:05.006,+05:45", format_local_time(times[1]));
  for (const local_time& t : times) EXPECT_EQ(30u, format_local_time(t).size());
}

TEST(LocalTime, ZoneOffsetAcrossDaysAndYears) {
  struct offset_case {
    // Years and days follow struct tm: years since 1900, so 124 is 2024, and days of the year
    // counted from 0.
    int local_year, local_yday, local_hour, local_minute, utc_year, utc_yday, utc_hour, utc_minute;
    long offset;
  };
  // The offset is local minus UTC, with a day added or taken off when the dates differ. In the
  // third row local is one day ahead, so 01:00 counts as 25:00 and 25 - 23 = 2 hours, or 7200
  // seconds. In the last row 24:45 - 11:00 = 13:45, or 49500. Comparing day numbers alone would
  // fail at new year, where 0 follows 364 or 365.
  const offset_case cases[] = {
      {124, 10, 14, 30, 124, 10, 13, 30, 3600},         // one hour east
      {124, 10, 8, 0, 124, 10, 13, 30, -19800},         // five and a half hours west
      {124, 0, 1, 0, 123, 364, 23, 0, 7200},            // local new year, UTC still in the old year
      {123, 364, 20, 0, 124, 0, 2, 0, -21600},          // UTC new year, local still in the old year
      {125, 0, 0, 45, 124, 365, 11, 0, 49500},          // after a leap year (2024 has 366 days)
  };
  for (const offset_case& c : cases) {
    EXPECT_EQ(c.offset, utc_offset_seconds(c.local_year, c.local_yday, c.local_hour, c.local_minute, c.utc_year,
                                           c.utc_yday, c.utc_hour, c.utc_minute));
  }
  local_time t;
  // The sign is stored apart and the other fields hold the magnitude: 19800 seconds are 5 hours
  // and 1800 seconds, or 30 minutes.
  set_zone(t, -19800);
  EXPECT_EQ('-', t.zone_sign);
  EXPECT_EQ(5, t.zone_hours);
  EXPECT_EQ(30, t.zone_minutes);
  set_zone(t, 0);
  // A zero offset takes the plus sign, so UTC prints as +00:00.
  EXPECT_EQ('+', t.zone_sign);
}

TEST(WindowsUname, PlaceholdersAndArchitecture) {
  // Each missing part is replaced by its own placeholder, so the line keeps its order of fields
  // even when nothing could be read.
  EXPECT_EQ("Windows <unknown nodename> <unknown release> <unknown version> <unknown architecture>",
            format_windows_uname({}));
  uname_parts parts;
  parts.node_name = "HOST";
  parts.release = "6.1.7601";
  parts.version = "Microsoft Windows 7";
  parts.service_pack = "Service Pack 1";
  parts.architecture = "x64";
  EXPECT_EQ("Windows HOST 6.1.7601 Microsoft Windows 7 Service Pack 1 x64", format_windows_uname(parts));
  // A service pack without a version is left out.
  parts.version.reset();
  EXPECT_EQ("Windows HOST 6.1.7601 <unknown version> x64", format_windows_uname(parts));

  // The first argument is the processor code, the second the width of the system. Code 0 gives x86
  // without a width, while 9 needs one to choose between x86 and x64.
  EXPECT_EQ("x86", windows_architecture_text("0", std::nullopt));
  EXPECT_EQ("ia64", windows_architecture_text("6", "64"));
  EXPECT_EQ("x86", windows_architecture_text("9", "32"));  // 32-bit system on a 64-bit processor
  EXPECT_EQ("x64", windows_architecture_text("9", "64"));
  EXPECT_EQ("<unknown architecture>", windows_architecture_text("9", std::nullopt));
  EXPECT_EQ("<unknown architecture>", windows_architecture_text("5", "32"));
  // A width alone is not enough: without a processor code the answer stays unknown.
  EXPECT_EQ("<unknown architecture>", windows_architecture_text(std::nullopt, "64"));
}

}  // namespace
