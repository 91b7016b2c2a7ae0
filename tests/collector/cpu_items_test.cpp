// The processor items over the collector data, with a fake counter source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "counters/counter_items.h"
#include "fake_counter_source.h"
#include "trv/common.h"
#include "trv/item_pass.h"
#include "trv/item_key.h"
#include "trv/perf_collector.h"

namespace {

// Runs the processor item handlers over collector data filled from a fake counter source, so the
// numbers are exact and no test has to wait. A test prepares the source, calls start() to add the
// counters, lets collect() take readings while the fake clock moves on, and then asks a handler
// through run() or run_double(). Names and paths have to be changed before start(), because that
// is when the counters are added; counter values may change between passes. live_counters in the
// source shows whether freeing the collector gave back what starting it took.
struct item_outcome {
  int ret = 0;
  std::string text;  // the value as a string, or the message
};

// Works for both outcomes: the value as text on success, the message otherwise, and an empty
// string where there is neither. The text is copied out before result_release gives up the result
// it came from.
item_outcome run(metric_handler handler, const char* key) {
  item_request request;
  EXPECT_EQ(split_item_key(key, request), SUCCEED) << key;
  item_result result;
  result_init(result);
  item_outcome outcome;
  outcome.ret = handler(request, result);
  if (outcome.ret == SYSINFO_RET_OK) {
    const std::string* text = result_as_string(result);
    outcome.text = text != nullptr ? *text : "";
  } else {
    const std::string* message = result_message(result);
    outcome.text = message != nullptr ? *message : "";
  }
  result_release(result);
  return outcome;
}

// For values compared as numbers. The checks are EXPECT_ and not ASSERT_, because gtest's ASSERT_
// macros return without a value and do not compile in a function that returns one; a failure is
// reported and the test goes on.
double run_double(metric_handler handler, const char* key) {
  item_request request;
  EXPECT_EQ(split_item_key(key, request), SUCCEED) << key;
  item_result result;
  result_init(result);
  EXPECT_EQ(handler(request, result), SYSINFO_RET_OK) << key << ": " << result.message;
  EXPECT_TRUE(result.kinds & RESULT_DOUBLE) << key;
  const double value = result.double_value;
  result_release(result);
  return value;
}

class CpuItemsTest : public ::testing::Test, public collector_fixture_base {
 protected:
  void SetUp() override {
    source.processors = 4;
    // The total is 50, processor n gives 10 + n and the queue length is 6; the expected numbers
    // below come from these.
    source.declare_processors(50, 10, 6);
    open_collector();
    init_collector_data();
  }
  void TearDown() override { close_collector(); }

  // Kept out of SetUp so that a test can change the source first, or look at the items before the
  // start.
  void start() { ASSERT_EQ(init_cpu_collector(), SUCCEED); }
  // The clock moves on after each pass, so consecutive readings are one second apart. Utilisation
  // needs two readings: three passes give two samples.
  void collect(int passes) {
    for (int i = 0; i < passes; ++i) {
      collect_perfstat();
      ++clock.seconds;
    }
  }
};

struct message_case {
  metric_handler handler;
  const char* key;
  const char* message;
};

TEST_F(CpuItemsTest, NotStartedComesBeforeEveryOtherCheck) {
  // Two of these keys also have too many parameters, yet the collector's state is what gets
  // reported.
  const message_case cases[] = {
      {system_cpu_util, "system.cpu.util", "Collector is not started."},
      {system_cpu_util, "system.cpu.util[a,b,c,d]", "Collector is not started."},
      {system_cpu_load, "system.cpu.load[all,avg1,x]", "Collector is not started."},
      {system_cpu_discovery, "system.cpu.discovery", "Collector is not started."},
  };
  for (const message_case& c : cases) {
    const item_outcome outcome = run(c.handler, c.key);
    EXPECT_EQ(outcome.ret, SYSINFO_RET_FAIL) << c.key;
    EXPECT_EQ(outcome.text, c.message) << c.key;
  }
  // The processor count needs no collector.
  EXPECT_EQ(run(system_cpu_num, "system.cpu.num").text, "4");
}

TEST_F(CpuItemsTest, ParameterMessagesInOrder) {
  start();
  collect(2);
  // Two passes have been made, so a missing reading cannot be what is reported. With four
  // processors 0 to 3 are valid and 4 is the first out of range; a sign or an overlong number is
  // refused too. [x,user,avg2] is wrong in all three places and the first is named.
  const message_case cases[] = {
      {system_cpu_util, "system.cpu.util[a,b,c,d]", "Too many parameters."},
      {system_cpu_util, "system.cpu.util[4]", "Invalid first parameter."},
      {system_cpu_util, "system.cpu.util[-1]", "Invalid first parameter."},
      {system_cpu_util, "system.cpu.util[+1]", "Invalid first parameter."},
      {system_cpu_util, "system.cpu.util[99999999999999999999999]", "Invalid first parameter."},
      {system_cpu_util, "system.cpu.util[x,user,avg2]", "Invalid first parameter."},
      {system_cpu_util, "system.cpu.util[all,user]", "Invalid second parameter."},
      {system_cpu_util, "system.cpu.util[all,user,avg2]", "Invalid second parameter."},
      {system_cpu_util, "system.cpu.util[all,system,avg2]", "Invalid third parameter."},
      {system_cpu_load, "system.cpu.load[all,avg1,x]", "Too many parameters."},
      {system_cpu_load, "system.cpu.load[0]", "Invalid first parameter."},
      {system_cpu_load, "system.cpu.load[percpu,avg2]", "Invalid second parameter."},
      {system_cpu_num, "system.cpu.num[max]", "Invalid first parameter."},
      {system_cpu_num, "system.cpu.num[online,x]", "Too many parameters."},
  };
  for (const message_case& c : cases) {
    const item_outcome outcome = run(c.handler, c.key);
    EXPECT_EQ(outcome.ret, SYSINFO_RET_FAIL) << c.key;
    EXPECT_EQ(outcome.text, c.message) << c.key;
  }
}

TEST_F(CpuItemsTest, NotReadyUntilTwoSamples) {
  start();
  EXPECT_EQ(run(system_cpu_util, "system.cpu.util").text, "Performance counter is not ready.");
  EXPECT_EQ(run(system_cpu_discovery, "system.cpu.discovery").text,
            "{\"data\":[{\"{#CPU.NUMBER}\":0,\"{#CPU.STATUS}\":\"unknown\"},"
            "{\"{#CPU.NUMBER}\":1,\"{#CPU.STATUS}\":\"unknown\"},"
            "{\"{#CPU.NUMBER}\":2,\"{#CPU.STATUS}\":\"unknown\"},"
            "{\"{#CPU.NUMBER}\":3,\"{#CPU.STATUS}\":\"unknown\"}]}");
  // One reading moves the processors from unknown to offline, and the second brings them online.
  collect(1);
  EXPECT_EQ(run(system_cpu_util, "system.cpu.util[0]").text, "Performance counter is not ready.");
  EXPECT_NE(run(system_cpu_discovery, "system.cpu.discovery").text.find("\"offline\""), std::string::npos);
  // The queue length needs one reading only.
  EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load"), 6);
  collect(1);
  EXPECT_EQ(run(system_cpu_discovery, "system.cpu.discovery").text,
            "{\"data\":[{\"{#CPU.NUMBER}\":0,\"{#CPU.STATUS}\":\"online\"},"
            "{\"{#CPU.NUMBER}\":1,\"{#CPU.STATUS}\":\"online\"},"
            "{\"{#CPU.NUMBER}\":2,\"{#CPU.STATUS}\":\"online\"},"
            "{\"{#CPU.NUMBER}\":3,\"{#CPU.STATUS}\":\"online\"}]}");
}

TEST_F(CpuItemsTest, ValuesPerProcessorAndInTotal) {
  start();
  collect(3);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_util, "system.cpu.util"), 50);
  // Empty parameters count as left out, so this is the total again.
  EXPECT_DOUBLE_EQ(run_double(system_cpu_util, "system.cpu.util[,,]"), 50);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_util, "system.cpu.util[all,system,avg1]"), 50);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_util, "system.cpu.util[0]"), 10);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_util, "system.cpu.util[3,system,avg15]"), 13);

  // Percentages above 100 are kept as they are.
  source.paths[kTotalPath].value = 250;
  collect(1);
  // The three earlier passes gave two samples of 50 and the fourth gives 250: 350 / 3 is about
  // 116.67, not cut to 100.
  EXPECT_DOUBLE_EQ(run_double(system_cpu_util, "system.cpu.util[all,,avg1]"), (50 + 50 + 250) / 3.0);
}

// Where the source keeps processor time by mode, each mode is a type of its own, per
// processor and in total; "system" stays the total busy time.
TEST_F(CpuItemsTest, ModesTheSourceKeepsAreTypes) {
  // SetUp has opened the collector without modes, so it is closed here and opened again once the
  // source has them.
  close_collector();
  source.modes = {{"user", "% User Time"}, {"iowait", "% IO Wait Time"}};
  source.paths["\\Processor(_Total)\\% User Time"] = fake_counter{0, true, 30};
  source.paths["\\Processor(_Total)\\% IO Wait Time"] = fake_counter{0, true, 4};
  for (int cpu = 0; cpu < source.processors; ++cpu) {
    const std::string instance = "\\Processor(" + std::to_string(cpu) + ")\\";
    // User time is 20 + cpu, so processor 2 must answer 22 and a mix-up of processors would show.
    source.paths[instance + "% User Time"] = fake_counter{0, true, 20.0 + cpu};
    source.paths[instance + "% IO Wait Time"] = fake_counter{0, true, 1};
  }
  open_collector();
  init_collector_data();
  start();
  collect(3);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_util, "system.cpu.util[all,user]"), 30);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_util, "system.cpu.util[2,user,avg5]"), 22);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_util, "system.cpu.util[,iowait]"), 4);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_util, "system.cpu.util[,system]"), 50);
  EXPECT_EQ(run(system_cpu_util, "system.cpu.util[,nice]").text, "Invalid second parameter.");
}

TEST_F(CpuItemsTest, ModesAreRefusedWhereTheSourceKeepsOnlyTheTotal) {
  start();
  collect(3);
  // The mode is refused whether the processor is left out, "all" or a number.
  for (const char* key : {"system.cpu.util[,user]", "system.cpu.util[all,idle]", "system.cpu.util[0,steal,avg1]"}) {
    EXPECT_EQ(run(system_cpu_util, key).text, "Invalid second parameter.") << key;
  }
}

// The kernel's load averages answer at once, without the collector, and are divided by
// the processors for percpu.
TEST_F(CpuItemsTest, KernelLoadAveragesWhereKept) {
  source.load_status = load_average_status::read;
  source.load_averages[0] = 2.29;
  source.load_averages[1] = 1.5;
  source.load_averages[2] = 0.75;
  source.paths[kQueuePath].value = 9;  // never used where the kernel keeps averages
  EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load"), 2.29);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load[all]"), 2.29);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load[all,avg1]"), 2.29);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load[,avg5]"), 1.5);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load[percpu,avg15]"), 0.75 / 4);
  EXPECT_EQ(run(system_cpu_load, "system.cpu.load[percpu,avg2]").text, "Invalid second parameter.");
  start();
  collect(2);
  // With the collector running, the kernel's average still goes before the queue length of 9.
  EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load"), 2.29);

  // A failed read is reported as such; the queue length does not step in, although the collector
  // has it.
  source.load_status = load_average_status::failed;
  EXPECT_EQ(run(system_cpu_load, "system.cpu.load").text, "Cannot obtain load average.");
}

TEST_F(CpuItemsTest, TheLoadItemsOfAPassShareOneReading) {
  source.load_status = load_average_status::read;
  source.load_averages[0] = 2.0;
  {
    item_pass pass;
    EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load"), 2.0);
    source.load_averages[0] = 3.0;
    EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load[all,avg1]"), 2.0);
    EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load[percpu]"), 2.0 / 4);
    EXPECT_EQ(1, source.load_reads);
  }
  EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load"), 3.0);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load"), 3.0);
  EXPECT_EQ(3, source.load_reads);

  // A failed reading is not kept: the next item of the pass reads again.
  source.load_status = load_average_status::failed;
  item_pass pass;
  EXPECT_EQ(run(system_cpu_load, "system.cpu.load").text, "Cannot obtain load average.");
  source.load_status = load_average_status::read;
  EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load"), 3.0);
  EXPECT_EQ(5, source.load_reads);
}

TEST_F(CpuItemsTest, LoadPerProcessorIsDividedByTheCount) {
  start();
  source.paths[kQueuePath].value = 2;
  collect(1);
  source.paths[kQueuePath].value = 10;
  collect(1);
  // The readings 2 and 10 average to 6, and 6 / 4 = 1.5 per processor.
  EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load[all,avg15]"), 6);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load[percpu,avg15]"), 6.0 / 4);

  // The change reaches a collector that is already started, so the count is not fixed at the
  // start; zero gives a message instead of a division.
  source.processors = 0;
  EXPECT_EQ(run(system_cpu_load, "system.cpu.load[percpu]").text, "Cannot obtain number of CPUs.");
}

TEST_F(CpuItemsTest, FailedCollectionMakesProcessorsOffline) {
  start();
  collect(2);
  // Two good passes had brought the processors online; a single failed one takes that back, and
  // the earlier sample is not used in its place.
  source.collect_status = TRV_PDH_NO_DATA;
  collect(1);
  EXPECT_EQ(run(system_cpu_util, "system.cpu.util").text, "Performance counter is not ready.");
  EXPECT_NE(run(system_cpu_discovery, "system.cpu.discovery").text.find("\"offline\""), std::string::npos);
}

// Where the name table cannot give a name by index (a damaged counter registry, or
// Wine), the processor counters are added by their English paths.
TEST_F(CpuItemsTest, NamesMissingByIndexTakeTheEnglishPaths) {
  source.names.erase(238);
  start();
  // Four processors, the total and the queue length: one missing name sends all six to the English
  // paths.
  EXPECT_EQ(source.english_adds, 4 + 1 + 1);
  collect(3);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_util, "system.cpu.util"), 50);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_util, "system.cpu.util[1]"), 11);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_load, "system.cpu.load"), 6);
}

// By English paths only the total is required: a library that has no per-processor
// instances and no queue length (as Wine's) still gives the total utilisation.
TEST_F(CpuItemsTest, EnglishPathsNeedOnlyTheTotal) {
  source.names.clear();
  // With these paths gone the total alone has to be enough to start. An item whose counter could
  // not be added answers "not ready" and not "not started", and its processor stays "unknown" even
  // after three passes.
  for (int cpu = 0; cpu < source.processors; ++cpu) source.paths.erase(processor_path(cpu));
  source.paths.erase(kQueuePath);
  start();
  collect(3);
  EXPECT_DOUBLE_EQ(run_double(system_cpu_util, "system.cpu.util[all,system,avg1]"), 50);
  EXPECT_EQ(run(system_cpu_util, "system.cpu.util[0]").text, "Performance counter is not ready.");
  EXPECT_EQ(run(system_cpu_load, "system.cpu.load").text, "Performance counter is not ready.");
  EXPECT_NE(run(system_cpu_discovery, "system.cpu.discovery").text.find("\"unknown\""), std::string::npos);
  free_cpu_collector();
  EXPECT_EQ(source.live_counters, 0);
}

TEST_F(CpuItemsTest, MissingTotalLeavesTheCollectorNotStarted) {
  source.names.erase(238);
  source.paths.erase(kTotalPath);
  EXPECT_EQ(init_cpu_collector(), FAIL);
  // Freeing is also needed after a failed start: it takes away whatever counters had been added
  // before the failure.
  free_cpu_collector();
  EXPECT_FALSE(cpu_collector_started());
  EXPECT_EQ(source.live_counters, 0);
  EXPECT_EQ(run(system_cpu_util, "system.cpu.util").text, "Collector is not started.");
}

TEST_F(CpuItemsTest, MissingQueueLengthLeavesTheCollectorNotStarted) {
  // The names are intact here, and then the queue length is required, unlike in
  // EnglishPathsNeedOnlyTheTotal.
  source.paths.erase(kQueuePath);
  EXPECT_EQ(init_cpu_collector(), FAIL);
  free_cpu_collector();
  EXPECT_FALSE(cpu_collector_started());
  EXPECT_EQ(source.live_counters, 0);
}

TEST_F(CpuItemsTest, FreeingRemovesEveryProcessorCounter) {
  start();
  EXPECT_EQ(source.live_counters, 4 + 1 + 1);
  free_cpu_collector();
  EXPECT_FALSE(cpu_collector_started());
  EXPECT_EQ(source.live_counters, 0);
}

}  // namespace
