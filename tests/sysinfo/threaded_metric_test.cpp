/*
 * Exercises trv_execute_threaded_metric, which runs an item handler on a separate data thread
 * while the caller waits for at most the configured time-out. The handlers are small functions
 * that sleep, fail, answer at once or block. They report back through the result they are given
 * and through globals at namespace scope, which the tests poll. Each test builds a request with
 * split_item_key, passes it on with a handler, and checks the status and what arrived in its own
 * result. The time-out is a shared setting, so a test that changes it sets it to 3 again at its
 * end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "trv/settings.h"
#include "trv/sysinfo.h"

namespace {

std::atomic<bool> g_slow_handler_done{false};

int slow_handler(const item_request& request, item_result& result) {
  // Sleeps for 2.5 seconds, well past the time-out of 1 that the test sets.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Written long after the caller gave up: must land in the data thread's own result.
  set_result_string(result, "late value " + request.key);
  // Set only after the late write, so a test that sees true knows the write has already been made.
  g_slow_handler_done = true;
  return SYSINFO_RET_OK;
}

int quick_handler(const item_request& request, item_result& result) {
  set_result_uint64(result, static_cast<uint64_t>(request.nparam()));
  return SYSINFO_RET_OK;
}

int silent_failure(const item_request&, item_result&) { return SYSINFO_RET_FAIL; }

// A plain variable, not an atomic: the test reads it only after the call that ran the handler has
// returned.
std::thread::id g_handler_thread;

int records_its_thread(const item_request&, item_result& result) {
  g_handler_thread = std::this_thread::get_id();
  set_result_uint64(result, 1);
  return SYSINFO_RET_OK;
}

std::atomic<bool> g_blocking_started{false};
std::atomic<bool> g_blocking_release{false};

int blocks_until_released(const item_request&, item_result& result) {
  g_blocking_started = true;
  // The loop ends by itself after about 200 * 50 ms = 10 s, so a test that never sets the flag
  // cannot block the data thread for good.
  for (int i = 0; i < 200 && !g_blocking_release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  set_result_uint64(result, 2);
  return SYSINFO_RET_OK;
}

TEST(ThreadedMetric, TimeoutLeavesTheCallersResultAlone) {
  trv_settings().timeout = 1;
  item_request request;
  ASSERT_EQ(0, split_item_key("slow.key[a]", request));
  item_result result;

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SYSINFO_RET_FAIL, trv_execute_threaded_metric(slow_handler, request, result));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The bound is 900 ms, not a full second, to leave room for timer rounding.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_FALSE(g_slow_handler_done.load()) << "the caller waited for the handler instead of the time-out";
  ASSERT_NE(nullptr, result_message(result));
  EXPECT_EQ("Timeout while waiting for data.", *result_message(result));

  // The caller frees its request, then the data thread finishes its work.
  release_item_request(request);
  // Polls for up to about 5 s, enough for the rest of the handler's 2.5 s sleep.
  for (int i = 0; i < 100 && !g_slow_handler_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(g_slow_handler_done.load());
  // The flag goes up before the handler returns, so this pause lets the data thread do whatever
  // follows the handler before the result is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // An exact comparison: a late string value added beside the message would fail here too.
  EXPECT_EQ(RESULT_MESSAGE, result.kinds);
  EXPECT_EQ("Timeout while waiting for data.", result.message);
  trv_settings().timeout = 3;
}

TEST(ThreadedMetric, HandlerResultIsHandedBack) {
  item_request request;
  ASSERT_EQ(0, split_item_key("quick[a,b,c]", request));
  item_result result;
  EXPECT_EQ(SYSINFO_RET_OK, trv_execute_threaded_metric(quick_handler, request, result));
  ASSERT_NE(nullptr, result_as_uint64(result));
  EXPECT_EQ(3u, result.uint_value);
}

TEST(ThreadedMetric, FailureWithoutMessageGetsOne) {
  item_request request;
  ASSERT_EQ(0, split_item_key("fails", request));
  item_result result;
  EXPECT_EQ(SYSINFO_RET_FAIL, trv_execute_threaded_metric(silent_failure, request, result));
  ASSERT_NE(nullptr, result_message(result));
  EXPECT_EQ("TRV_NOTSUPPORTED", *result_message(result));
}

// A data thread that has finished waits for the next request rather than ending.
TEST(ThreadedMetric, AFinishedDataThreadTakesTheNextRequest) {
  item_request request;
  ASSERT_EQ(0, split_item_key("where", request));
  item_result first, second;
  ASSERT_EQ(SYSINFO_RET_OK, trv_execute_threaded_metric(records_its_thread, request, first));
  // Copied now because the second call overwrites the global.
  const std::thread::id first_thread = g_handler_thread;
  ASSERT_EQ(SYSINFO_RET_OK, trv_execute_threaded_metric(records_its_thread, request, second));
  EXPECT_NE(std::this_thread::get_id(), first_thread);
  EXPECT_EQ(first_thread, g_handler_thread);
}

// A request is never queued behind a data thread that is still busy with another.
TEST(ThreadedMetric, ARequestDoesNotWaitForABusyDataThread) {
  trv_settings().timeout = 5;
  // The call blocks until its handler returns, so it needs a thread of its own to overlap with the
  // request below.
  std::thread busy_caller([] {
    item_request request;
    split_item_key("busy", request);
    item_result result;
    EXPECT_EQ(SYSINFO_RET_OK, trv_execute_threaded_metric(blocks_until_released, request, result));
  });
  // Waits until the handler is really running; otherwise the quick request could be served before
  // any data thread is busy.
  for (int i = 0; i < 200 && !g_blocking_started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(g_blocking_started.load());

  item_request request;
  ASSERT_EQ(0, split_item_key("quick[a]", request));
  item_result result;
  // The blocked handler holds its thread for up to about 10 s, longer than the time-out of 5, so a
  // request queued behind it would time out instead of returning OK.
  EXPECT_EQ(SYSINFO_RET_OK, trv_execute_threaded_metric(quick_handler, request, result));
  EXPECT_FALSE(g_blocking_release.load());
  // Must come before the join, which would otherwise last until the handler's own loop runs out.
  g_blocking_release = true;
  busy_caller.join();
  trv_settings().timeout = 3;
}

}  // namespace
