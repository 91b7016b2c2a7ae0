/*
 * Checks that time stamps never repeat or go back within a thread and stay close to the system
 * clock.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "trv/time_ns.h"

namespace {

TEST(TimeNs, TightLoopGivesStrictlyIncreasingStamps) {
  // Calls this close together can meet an unchanged clock, yet each stamp must still be later than
  // the one before.
  trv_timespec previous;
  trv_time_ns(&previous);
  for (int i = 0; i < 100000; i++) {
    trv_timespec ts;
    trv_time_ns(&ts);
    ASSERT_GE(ts.ns, 0);
    ASSERT_LE(ts.ns, 999999999);
    ASSERT_TRUE(ts.sec > previous.sec || (ts.sec == previous.sec && ts.ns > previous.ns))
        << "call " << i << ": " << previous.sec << "." << previous.ns << " then " << ts.sec << "." << ts.ns;
    previous = ts;
  }
}

TEST(TimeNs, StampsFollowTheWallClock) {
  trv_timespec ts;
  trv_time_ns(&ts);
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Whole seconds are compared, so a second may turn between the two readings.
  EXPECT_LE(std::abs(wall - ts.sec), 2);
}

}  // namespace
