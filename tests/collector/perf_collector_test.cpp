// The performance counter collector's state machine and histories, driven by a fake
// counter source and clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_counter_source.h"
#include "trv/common.h"
#include "trv/perf_collector.h"

namespace {

constexpr const char* kRatePath = "\\Rate\\Counter";
constexpr const char* kGaugePath = "\\Gauge\\Counter";

// Holds one rate at 10, which needs two readings, and one gauge at 5, which needs one. Both are
// declared before the collector opens, and a test changes them through source.paths.
class PerfCollectorTest : public ::testing::Test, public collector_fixture_base {
 protected:
  void SetUp() override {
    source.paths[kRatePath] = fake_counter{0, true, 10};
    source.paths[kGaugePath] = fake_counter{0, false, 5};
    open_collector();
  }
  void TearDown() override { close_collector(); }

  perf_counter_entry* add(const char* path, int interval) {
    std::string error;
    perf_counter_entry* entry = add_perf_counter(nullptr, path, interval, error);
    // A failed add is recorded but does not stop the test, so a caller that goes on to use the
    // entry would dereference null.
    EXPECT_NE(entry, nullptr) << error;
    return entry;
  }

  // One collection per value, one second apart.
  void feed(const char* path, const std::vector<double>& values) {
    for (double value : values) {
      source.paths[path].value = value;
      // The pass samples all active counters, not just the one named by path; the others repeat
      // their declared value. The clock moves after the pass, so the first sample is taken at the
      // current time.
      collect_perfstat();
      ++clock.seconds;
    }
  }

  double value_of(perf_counter_entry* entry, int period) {
    double value = -1;
    std::string error;
    EXPECT_EQ(get_perf_counter_value(entry, period, value, error), SUCCEED) << error;
    return value;
  }

  std::string error_of(perf_counter_entry* entry, int period) {
    double value = 0;
    std::string error;
    EXPECT_EQ(get_perf_counter_value(entry, period, value, error), FAIL);
    return error;
  }
};

std::vector<double> one_to(int n) {
  std::vector<double> values;
  for (int i = 1; i <= n; ++i) values.push_back(i);
  return values;
}

// The clock stands still here: it is the number of passes that takes a rate from added to
// need-second to ready, since the fake refuses to calculate without an older reading.
TEST_F(PerfCollectorTest, RateNeedsTwoSamplesBeforeAValue) {
  perf_counter_entry* entry = add(kRatePath, 60);
  EXPECT_EQ(entry->status, TRV_PERF_ADDED);
  EXPECT_EQ(error_of(entry, 60), "Performance counter is not ready.");

  collect_perfstat();
  EXPECT_EQ(entry->status, TRV_PERF_NEED_SECOND);
  EXPECT_EQ(error_of(entry, 60), "Performance counter is not ready.");

  collect_perfstat();
  EXPECT_EQ(entry->status, TRV_PERF_READY);
  EXPECT_DOUBLE_EQ(value_of(entry, 60), 10);
}

TEST_F(PerfCollectorTest, GaugeIsReadyAfterOnePass) {
  perf_counter_entry* entry = add(kGaugePath, 60);
  collect_perfstat();
  EXPECT_EQ(entry->status, TRV_PERF_READY);
  EXPECT_DOUBLE_EQ(value_of(entry, 60), 5);
}

TEST_F(PerfCollectorTest, AveragesTheLastSamplesOfTheRing) {
  perf_counter_entry* entry = add(kGaugePath, 60);
  feed(kGaugePath, one_to(100));
  EXPECT_EQ(entry->history_count, 60);
  // The ring of 60 has kept 41 to 100. The last 30 of these are 71 to 100, whose average is 85.5;
  // all 60 give 70.5.
  EXPECT_DOUBLE_EQ(value_of(entry, 30), (71 + 100) / 2.0);
  EXPECT_DOUBLE_EQ(value_of(entry, 60), (41 + 100) / 2.0);
  EXPECT_DOUBLE_EQ(value_of(entry, 1), 100);
  // Longer than the ring: nothing to average.
  EXPECT_DOUBLE_EQ(value_of(entry, 61), 0);
}

TEST_F(PerfCollectorTest, FewerSamplesThanThePeriodAverageWhatIsHeld) {
  perf_counter_entry* entry = add(kGaugePath, 900);
  feed(kGaugePath, {2, 4, 6});
  // The divisor is the number of samples held, not the period: (2 + 4 + 6) / 3 = 4 for each of the
  // three periods.
  EXPECT_DOUBLE_EQ(value_of(entry, 60), 4);
  EXPECT_DOUBLE_EQ(value_of(entry, 300), 4);
  EXPECT_DOUBLE_EQ(value_of(entry, 900), 4);
}

TEST_F(PerfCollectorTest, RunningSumStaysExactOverManyTurns) {
  perf_counter_entry* entry = add(kGaugePath, 7);
  std::vector<double> values;
  for (int i = 0; i < 1000; ++i) values.push_back(i % 3 == 0 ? 0.1 : 1e6 + i);
  // Seven zeros push every earlier sample out of the ring of 7. A sum kept by adding and
  // subtracting would now show only its rounding error, built up from values near a million mixed
  // with 0.1.
  values.insert(values.end(), 7, 0.0);
  feed(kGaugePath, values);
  EXPECT_NEAR(value_of(entry, 7), 0.0, 1e-6);
}

TEST_F(PerfCollectorTest, WideningKeepsTheOrderOfAWrappedRing) {
  perf_counter_entry* entry = add(kGaugePath, 60);
  // A hundred samples in 60 places leave the oldest, 41, in the middle of the storage if it is
  // filled from the start. Widening must therefore put the samples back in order of age, not just
  // append free places.
  feed(kGaugePath, one_to(100));

  double value = 0;
  std::string error;
  // Asking by path for more than the ring holds widens the existing entry, so the pointer taken
  // above stays usable and shows the new interval. The 60 samples survive the move.
  ASSERT_EQ(get_perf_counter_value_by_path(kGaugePath, 120, value, error), SUCCEED) << error;
  EXPECT_EQ(entry->interval, 120);
  EXPECT_EQ(entry->history_count, 60);
  EXPECT_DOUBLE_EQ(value, (41 + 100) / 2.0);

  std::vector<double> more;
  for (int i = 101; i <= 110; ++i) more.push_back(i);
  // Ten more samples fit without pushing any out: 41 to 110 are held, 70 in all. The last 20 are
  // 91 to 110, average 100.5, which would come out wrong if the move had mixed up the order.
  feed(kGaugePath, more);
  EXPECT_EQ(entry->history_count, 70);
  EXPECT_DOUBLE_EQ(value_of(entry, 120), (41 + 110) / 2.0);
  EXPECT_DOUBLE_EQ(value_of(entry, 70), (41 + 110) / 2.0);
  EXPECT_DOUBLE_EQ(value_of(entry, 20), (91 + 110) / 2.0);

  // A ring that has not wrapped yet widens in place.
  perf_counter_entry* young = add(kRatePath, 10);
  // The first pass only gives the rate its older reading, so the ring holds 2, 3 and 4, and the
  // average is 3.
  feed(kRatePath, {1, 2, 3, 4});
  widen_perf_counter_history(*young, 20);
  EXPECT_EQ(young->interval, 20);
  EXPECT_DOUBLE_EQ(value_of(young, 20), 3);
}

TEST_F(PerfCollectorTest, FailedCollectionDeactivatesUntilTheRetryPass) {
  perf_counter_entry* rate = add(kRatePath, 60);
  perf_counter_entry* gauge = add(kGaugePath, 60);
  feed(kRatePath, {10, 10});
  ASSERT_EQ(rate->status, TRV_PERF_READY);

  // A failure of the whole collection hits both counters, and the history goes with it: after the
  // gap a rate has to start again from a first reading.
  source.collect_status = TRV_PDH_NO_DATA;
  collect_perfstat();
  EXPECT_EQ(rate->status, TRV_PERF_INACTIVE);
  EXPECT_EQ(gauge->status, TRV_PERF_INACTIVE);
  EXPECT_EQ(rate->history_count, 0);
  EXPECT_EQ(error_of(rate, 60), "Performance counter is not ready.");

  // The source works again, but inactive counters wait for the retry pass.
  source.collect_status = 0;
  // These passes move the clock by three seconds, less than the retry period, so a working source
  // alone does not bring the counters back.
  feed(kRatePath, {10, 10, 10});
  EXPECT_EQ(rate->status, TRV_PERF_INACTIVE);

  clock.seconds += TRV_PERF_RETRY_SECONDS;
  // The retry pass validates the counters and samples them at once. That is enough for the gauge,
  // while the rate has just its first reading and needs one more pass.
  collect_perfstat();
  EXPECT_EQ(rate->status, TRV_PERF_NEED_SECOND);
  EXPECT_EQ(gauge->status, TRV_PERF_READY);
  collect_perfstat();
  EXPECT_EQ(rate->status, TRV_PERF_READY);
  // The counters stayed in the query; they were only validated again.
  EXPECT_EQ(source.live_counters, 2);
}

TEST_F(PerfCollectorTest, NegativeResultsSkipOneSampleOnly) {
  for (counter_status skipped : {TRV_PDH_CALC_NEGATIVE_DENOMINATOR, TRV_PDH_CALC_NEGATIVE_VALUE}) {
    SCOPED_TRACE(skipped);
    perf_counter_entry* entry = add(kRatePath, 60);
    feed(kRatePath, {10, 20, 30});
    // The first value, 10, gives no sample, which leaves (20 + 30) / 2 = 25.
    ASSERT_DOUBLE_EQ(value_of(entry, 60), 25);

    source.paths[kRatePath].calc_status = skipped;
    // Had 1000 been stored, the average would be (20 + 30 + 1000) / 3 = 350. These two statuses
    // lose one sample but keep the counter ready and its history whole.
    feed(kRatePath, {1000});
    EXPECT_EQ(entry->status, TRV_PERF_READY);
    EXPECT_EQ(entry->history_count, 2);
    EXPECT_DOUBLE_EQ(value_of(entry, 60), 25);
    source.paths[kRatePath].calc_status = 0;
    // Without the drop, the next round's add would return this same entry, ready and with samples
    // in it, because path and interval match.
    drop_perf_counter(entry);
  }
}

TEST_F(PerfCollectorTest, SourceFailingLaterDeactivatesTheCounter) {
  perf_counter_entry* entry = add(kRatePath, 60);
  feed(kRatePath, {10, 10});
  // Unlike the two negative results, this status makes the counter inactive. The gauge below gets
  // there by the other way, a failing raw reading.
  source.paths[kRatePath].calc_status = TRV_PDH_CSTATUS_NO_INSTANCE;
  collect_perfstat();
  EXPECT_EQ(entry->status, TRV_PERF_INACTIVE);

  perf_counter_entry* gauge = add(kGaugePath, 60);
  collect_perfstat();
  source.paths[kGaugePath].read_status = TRV_PDH_CSTATUS_INVALID_DATA;
  collect_perfstat();
  EXPECT_EQ(gauge->status, TRV_PERF_INACTIVE);
}

TEST_F(PerfCollectorTest, MissingInstanceIsKeptAndAppearsAfterTheRetry) {
  // The path is known but its instance is missing, so adding still returns an entry, inactive at
  // first. A malformed or unknown path returns null instead.
  source.paths["\\Disk(9)\\Reads"] = fake_counter{TRV_PDH_CSTATUS_NO_INSTANCE, false, 3};
  perf_counter_entry* entry = add("\\Disk(9)\\Reads", 60);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->status, TRV_PERF_INACTIVE);

  source.paths["\\Disk(9)\\Reads"].add_status = 0;
  collect_perfstat();
  EXPECT_EQ(entry->status, TRV_PERF_INACTIVE);
  clock.seconds += TRV_PERF_RETRY_SECONDS;
  collect_perfstat();
  EXPECT_EQ(entry->status, TRV_PERF_READY);
  EXPECT_DOUBLE_EQ(value_of(entry, 60), 3);
}

TEST_F(PerfCollectorTest, MalformedCounterFailsAndIsStillRetried) {
  std::string error;
  // The path is not declared, so the fake answers TRV_PDH_CSTATUS_NO_OBJECT. Null here does not
  // mean that nothing was stored.
  EXPECT_EQ(add_perf_counter(nullptr, "\\No\\Such", 60, error), nullptr);
  EXPECT_EQ(error, "Invalid performance counter format.");

  // The entry stays in the list: it becomes readable once the system knows it.
  source.paths["\\No\\Such"] = fake_counter{0, false, 8};
  clock.seconds += TRV_PERF_RETRY_SECONDS;
  collect_perfstat();
  double value = 0;
  ASSERT_EQ(get_perf_counter_value_by_path("\\No\\Such", 60, value, error), SUCCEED);
  EXPECT_DOUBLE_EQ(value, 8);
}

TEST_F(PerfCollectorTest, ClockJumpsNeverStopTheCollection) {
  perf_counter_entry* entry = add(kRatePath, 60);
  clock.seconds -= 86400;
  // The value 1 only starts the rate; 2 and 3 average 2.5. After the jump forward, 4 joins them:
  // (2 + 3 + 4) / 3 = 3, so neither jump costs any history.
  feed(kRatePath, {1, 2, 3});
  EXPECT_DOUBLE_EQ(value_of(entry, 60), 2.5);
  clock.seconds += 10 * 86400;
  feed(kRatePath, {4});
  EXPECT_DOUBLE_EQ(value_of(entry, 60), 3);
}

TEST_F(PerfCollectorTest, ClockSetBackKeepsTheRetryPassWithin600Seconds) {
  source.paths["\\Late\\Counter"] = fake_counter{TRV_PDH_CSTATUS_NO_INSTANCE, false, 1};
  perf_counter_entry* entry = add("\\Late\\Counter", 60);
  source.paths["\\Late\\Counter"].add_status = 0;
  // With the clock a day back, a retry time fixed earlier would lie more than a day ahead. The
  // pass that follows stays inactive, yet one retry period later the counter must be ready.
  clock.seconds -= 86400;
  collect_perfstat();
  EXPECT_EQ(entry->status, TRV_PERF_INACTIVE);
  clock.seconds += TRV_PERF_RETRY_SECONDS;
  collect_perfstat();
  EXPECT_EQ(entry->status, TRV_PERF_READY);
}

TEST_F(PerfCollectorTest, AddingReusesMatchingEntries) {
  perf_counter_entry* first = add(kRatePath, 60);
  EXPECT_EQ(add(kRatePath, 60), first);
  // An unnamed entry is matched by path and interval together, so 30 seconds on the same path
  // makes a second one.
  EXPECT_NE(add(kRatePath, 30), first);

  // A name given again finds its first entry, whatever the path: only the first call
  // makes one (and the agent defines the name's alias only then).
  std::string error;
  bool created = false;
  perf_counter_entry* named = add_perf_counter("mine", kGaugePath, 60, error, false, &created);
  ASSERT_NE(named, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(add_perf_counter("mine", kRatePath, 10, error, false, &created), named);
  EXPECT_FALSE(created);
}

TEST_F(PerfCollectorTest, FirstRequestByPathIsMeasuredOnceThenServedFromHistory) {
  double value = 0;
  std::string error;
  ASSERT_EQ(get_perf_counter_value_by_path(kRatePath, 1, value, error), SUCCEED) << error;
  EXPECT_DOUBLE_EQ(value, 10);
  EXPECT_EQ(clock.pauses, 1);
  // The one-shot measurement used a query of its own and left nothing behind.
  EXPECT_EQ(source.open_queries, 1);
  // The one live counter is the entry that the request registered for later passes; the feed below
  // fills its history.
  EXPECT_EQ(source.live_counters, 1);

  // The pass with 20 is the entry's first reading, so 30 is its only sample and the request needs
  // no new pause.
  feed(kRatePath, {20, 30});
  ASSERT_EQ(get_perf_counter_value_by_path(kRatePath, 1, value, error), SUCCEED);
  EXPECT_DOUBLE_EQ(value, 30);
  EXPECT_EQ(clock.pauses, 1);

  // A gauge needs no pause.
  ASSERT_EQ(get_perf_counter_value_by_path(kGaugePath, 5, value, error), SUCCEED);
  EXPECT_DOUBLE_EQ(value, 5);
  EXPECT_EQ(clock.pauses, 1);
}

TEST_F(PerfCollectorTest, ReadsByName) {
  std::string error;
  ASSERT_NE(add_perf_counter("load", kRatePath, 3, error), nullptr);
  double value = 0;
  // Not ready yet: a one-shot measurement answers.
  ASSERT_EQ(get_perf_counter_value_by_name("load", value, error), SUCCEED);
  EXPECT_EQ(clock.pauses, 1);

  // The interval of 3 sets the averaging period: 0 gives no sample, 3 has left the ring, and 6, 9
  // and 12 average 9.
  feed(kRatePath, {0, 3, 6, 9, 12});
  ASSERT_EQ(get_perf_counter_value_by_name("load", value, error), SUCCEED);
  EXPECT_DOUBLE_EQ(value, (6 + 9 + 12) / 3.0);

  EXPECT_EQ(get_perf_counter_value_by_name("other", value, error), FAIL);
  EXPECT_EQ(error, "Unknown performance counter name: other.");
}

TEST_F(PerfCollectorTest, OneShotFailureGivesNoText) {
  source.paths[kRatePath].calc_status = TRV_PDH_CSTATUS_NO_INSTANCE;
  double value = 0;
  std::string error;
  // The call fails with the error text left empty, unlike the not-started and unknown-name
  // failures, so a caller must bring its own message.
  EXPECT_EQ(get_perf_counter_value_by_path(kRatePath, 1, value, error), FAIL);
  EXPECT_EQ(error, "");
}

TEST_F(PerfCollectorTest, NumericObjectAndCounterAreTranslated) {
  source.names[9] = "Reads";
  struct path_case {
    std::string in;
    std::string out;
  };
  // Object and counter are translated separately and the instance is kept. An index without a
  // name, or one too large for 64 bits, becomes a placeholder and the check still succeeds.
  const path_case cases[] = {
      {"\\2\\44", "\\System\\Processor Queue Length"},
      {"\\238(_Total)\\6", "\\Processor(_Total)\\% Processor Time"},
      {"\\Disk(3)\\9", "\\Disk(3)\\Reads"},
      {"\\Disk(3)\\Writes", "\\Disk(3)\\Writes"},
      {"\\77777\\6", "\\UnknownPerformanceCounter\\% Processor Time"},
      {"\\99999999999999999999\\6", "\\UnknownPerformanceCounter\\% Processor Time"},
  };
  for (const path_case& c : cases) {
    std::string path = c.in;
    EXPECT_EQ(check_counter_path(path), SUCCEED) << c.in;
    EXPECT_EQ(path, c.out);
  }
  // In order: empty, no leading backslash, no second backslash, and an instance without an object.
  for (const char* bad : {"", "System", "\\System", "\\(x)\\y"}) {
    std::string path = bad;
    EXPECT_EQ(check_counter_path(path), FAIL) << bad;
  }
}

// Uses no fixture, because that would open the collector. The failing open_query makes
// init_perf_collector fail, and the readers must then say so before they look at path or name.
TEST(PerfCollectorNotStarted, EveryReaderSaysSo) {
  fake_counter_source source;
  source.open_status = TRV_PDH_INVALID_ARGUMENT;
  set_counter_source(&source);
  EXPECT_EQ(init_perf_collector(false), FAIL);
  EXPECT_FALSE(perf_collector_started());

  std::string error;
  EXPECT_EQ(add_perf_counter(nullptr, kTotalPath, 60, error), nullptr);
  EXPECT_EQ(error, "Performance collector is not started.");
  double value = 0;
  error.clear();
  EXPECT_EQ(get_perf_counter_value_by_path(kTotalPath, 60, value, error), FAIL);
  EXPECT_EQ(error, "Performance collector is not started.");
  error.clear();
  EXPECT_EQ(get_perf_counter_value_by_name("x", value, error), FAIL);
  EXPECT_EQ(error, "Performance collector is not started.");
  // Collecting and closing must also be harmless when the start has failed.
  collect_perfstat();
  close_perf_collector();
  // The source is a local variable, so the global pointer to it has to go before the function
  // returns.
  set_counter_source(nullptr);
}

}  // namespace
