// perf_counter and __UserPerfCounter over a fake counter source. The handlers are the
// same on every platform; only Windows registers their keys.
#include <gtest/gtest.h>

#include <string>

#include "counters/counter_items.h"
#include "fake_counter_source.h"
#include "trv/common.h"
#include "trv/item_key.h"
#include "trv/perf_collector.h"

namespace {

// Keeps copies of what a test compares, since the item result itself is released before run
// returns.
struct outcome {
  int ret = 0;
  double value = 0;
  std::string message;
};

outcome run(metric_handler handler, const char* key) {
  item_request request;
  EXPECT_EQ(split_item_key(key, request), SUCCEED) << key;
  item_result result;
  result_init(result);
  outcome out;
  out.ret = handler(request, result);
  // A result without a double leaves value at 0 and one without a message leaves the text empty,
  // so a test should look at ret before trusting a value of 0.
  if (result.kinds & RESULT_DOUBLE) out.value = result.double_value;
  if (const std::string* message = result_message(result)) out.message = *message;
  // Must come after the message is copied, because result_message returns a pointer and the result
  // is released here.
  result_release(result);
  return out;
}

class PerfCounterItemsTest : public ::testing::Test, public collector_fixture_base {
 protected:
  void SetUp() override {
    // Gives the total 40, processors 0 and 1 the values 10 and 11, and the queue length 1. The
    // process count added below is a gauge, so it can be measured without a pause.
    source.declare_processors(40, 10, 1);
    source.paths["\\System\\Processes"] = fake_counter{0, false, 77};
    open_collector();
  }
  void TearDown() override { close_collector(); }
};

TEST_F(PerfCounterItemsTest, ParameterMessages) {
  struct message_case {
    metric_handler handler;
    const char* key;
    const char* message;
  };
  // The interval fails in two ways. 0, 901 and 2147483647 are read as numbers but lie outside 1 to
  // 900; -1, 1x and 2147483648, one above the largest signed 32-bit value, are not accepted as
  // numbers at all. Likewise "not a path" breaks the path syntax, while \No\Such is well formed
  // but not declared.
  const message_case cases[] = {
      {perf_counter_item, "perf_counter", "Invalid first parameter."},
      {perf_counter_item, "perf_counter[]", "Invalid first parameter."},
      {perf_counter_item, "perf_counter[a,b,c]", "Too many parameters."},
      {perf_counter_item, "perf_counter[\\System\\Processes,0]", "Interval out of range."},
      {perf_counter_item, "perf_counter[\\System\\Processes,901]", "Interval out of range."},
      {perf_counter_item, "perf_counter[\\System\\Processes,-1]", "Invalid second parameter."},
      {perf_counter_item, "perf_counter[\\System\\Processes,1x]", "Invalid second parameter."},
      {perf_counter_item, "perf_counter[\\System\\Processes,2147483648]", "Invalid second parameter."},
      {perf_counter_item, "perf_counter[\\System\\Processes,2147483647]", "Interval out of range."},
      {perf_counter_item, "perf_counter[not a path]", "Invalid performance counter path."},
      {perf_counter_item, "perf_counter[\\No\\Such]", "Invalid performance counter format."},
      {user_perf_counter_item, "__UserPerfCounter", "Invalid number of parameters."},
      {user_perf_counter_item, "__UserPerfCounter[a,b]", "Invalid number of parameters."},
      {user_perf_counter_item, "__UserPerfCounter[]", "Invalid first parameter."},
      {user_perf_counter_item, "__UserPerfCounter[nothing]", "Unknown performance counter name: nothing."},
  };
  for (const message_case& c : cases) {
    const outcome out = run(c.handler, c.key);
    EXPECT_EQ(out.ret, SYSINFO_RET_FAIL) << c.key;
    EXPECT_EQ(out.message, c.message) << c.key;
  }
}

TEST_F(PerfCounterItemsTest, FirstRequestMeasuresLaterOnesReadTheHistory) {
  outcome out = run(perf_counter_item, "perf_counter[\\Processor(_Total)\\% Processor Time]");
  ASSERT_EQ(out.ret, SYSINFO_RET_OK) << out.message;
  EXPECT_DOUBLE_EQ(out.value, 40);
  EXPECT_EQ(clock.pauses, 1);

  // The first request registered the counter with the default interval of one sample. The pass
  // with 10 is its first reading, and of 20 and 30 the ring keeps the last.
  for (double value : {10.0, 20.0, 30.0}) {
    source.paths[kTotalPath].value = value;
    collect_perfstat();
  }
  out = run(perf_counter_item, "perf_counter[\\Processor(_Total)\\% Processor Time]");
  EXPECT_DOUBLE_EQ(out.value, 30);
  // A longer interval lengthens the ring of one; it then holds what comes next.
  out = run(perf_counter_item, "perf_counter[\\Processor(_Total)\\% Processor Time,2]");
  EXPECT_DOUBLE_EQ(out.value, 30);
  // The widened ring still holds 30, so this pass makes it (30 + 40) / 2 = 35. The pause count
  // stays at 1: no later request was measured on the spot.
  source.paths[kTotalPath].value = 40;
  collect_perfstat();
  out = run(perf_counter_item, "perf_counter[\\Processor(_Total)\\% Processor Time,2]");
  EXPECT_DOUBLE_EQ(out.value, 35);
  EXPECT_EQ(clock.pauses, 1);
}

TEST_F(PerfCounterItemsTest, CounterByIndexNumbers) {
  // The fake's names turn 2 into System and 44 into Processor Queue Length, the path declared with
  // the value 1.
  const outcome out = run(perf_counter_item, "perf_counter[\\2\\44]");
  ASSERT_EQ(out.ret, SYSINFO_RET_OK) << out.message;
  EXPECT_DOUBLE_EQ(out.value, 1);
}

TEST_F(PerfCounterItemsTest, FailingMeasurementHasTheGeneralMessage) {
  // The one-shot measurement fails without a text of its own, and the handler answers with its
  // general message.
  source.paths["\\System\\Processes"].calc_status = TRV_PDH_CSTATUS_INVALID_DATA;
  source.paths["\\System\\Processes"].needs_two = false;
  const outcome out = run(perf_counter_item, "perf_counter[\\System\\Processes]");
  EXPECT_EQ(out.ret, SYSINFO_RET_FAIL);
  EXPECT_EQ(out.message, "Cannot obtain performance information from collector.");
}

TEST_F(PerfCounterItemsTest, NamedCounterAveragesItsWholeInterval) {
  std::string error;
  ASSERT_NE(add_perf_counter("procs", "\\System\\Processes", 4, error), nullptr);
  for (double value : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) {
    source.paths["\\System\\Processes"].value = value;
    collect_perfstat();
  }
  // The key takes no interval; the 4 given when the counter was added decides. Of six samples the
  // ring keeps 3, 4, 5 and 6, average 4.5.
  const outcome out = run(user_perf_counter_item, "__UserPerfCounter[procs]");
  ASSERT_EQ(out.ret, SYSINFO_RET_OK) << out.message;
  EXPECT_DOUBLE_EQ(out.value, 4.5);
}

TEST(PerfCounterItemsNotStarted, CollectorMessagePassesThrough) {
  fake_counter_source source;
  set_counter_source(&source);
  // This source declares no paths, so a lookup would have ended in the invalid-format message. The
  // answer shows that the handler reaches the not-started check first.
  const outcome out = run(perf_counter_item, "perf_counter[\\System\\Processes]");
  EXPECT_EQ(out.message, "Performance collector is not started.");
  EXPECT_EQ(run(user_perf_counter_item, "__UserPerfCounter[x]").message, "Performance collector is not started.");
  set_counter_source(nullptr);
}

}  // namespace
