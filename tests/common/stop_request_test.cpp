/*
 * Checks that a stop request reaches the living wakers once each, whether they were made before or
 * after it, and that it can be withdrawn.
 */
#include "trv/stop_request.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class StopRequestTest : public ::testing::Test {
 protected:
  // The request is shared by the whole process and outlives a test body; left set, it would wake
  // the next test's wakers on construction.
  void TearDown() override { trv_clear_stop_request(); }
};

TEST_F(StopRequestTest, WakesEachLivingWakerOnce) {
  int first = 0, second = 0;
  trv_stop_waker a([&] { ++first; });
  trv_stop_waker b([&] { ++second; });
  EXPECT_FALSE(trv_stop_requested());
  trv_request_stop();
  // The repeated request must not call the wakers again, so both counters stay at 1.
  trv_request_stop();
  EXPECT_TRUE(trv_stop_requested());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST_F(StopRequestTest, WakerMadeAfterTheRequestWakesAtOnce) {
  trv_request_stop();
  int woken = 0;
  trv_stop_waker waker([&] { ++woken; });
  EXPECT_EQ(woken, 1);
}

TEST_F(StopRequestTest, DestroyedWakerIsNotCalled) {
  int woken = 0, kept = 0;
  auto gone = std::make_unique<trv_stop_waker>([&] { ++woken; });
  trv_stop_waker stays([&] { ++kept; });
  gone.reset();
  trv_request_stop();
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(kept, 1);
}

TEST_F(StopRequestTest, ClearedRequestIsNotSeen) {
  trv_request_stop();
  trv_clear_stop_request();
  EXPECT_FALSE(trv_stop_requested());
  int woken = 0;
  trv_stop_waker waker([&] { ++woken; });
  EXPECT_EQ(woken, 0);
}

}  // namespace
