/*
 * Starts real threads and mutexes through the platform layer and checks how they end, wait and
 * exclude each other. Small entry functions either return a code at once or sleep for 30 seconds
 * until an end request wakes them. Tests that start a sleeper send it that request before joining
 * it, since the join would otherwise last as long as the sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "trv/common.h"
#include "trv/platform.h"
#include "trv/threads.h"

namespace {

unsigned return_role(thread_args* args) { return args->thread_role; }

TEST(Threads, JoinGivesTheExitCode) {
  thread_args args;
  args.thread_role = 22;
  trv_thread thread = trv_start_thread(return_role, &args);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(22, trv_join_thread(thread));
  EXPECT_EQ(&return_role, args.entry);
}

// Nothing sets this back to false, so the test that reads it must be the first in its process to
// run long_sleeper.
std::atomic<bool> g_sleeper_awake{false};

unsigned long_sleeper(thread_args*) {
  trv_sleep_alertable(30);
  g_sleeper_awake = true;
  return 0;
}

unsigned quick_exit_code(thread_args*) { return 7; }

TEST(Threads, EndRequestWakesAnAlertableSleep) {
  thread_args args;
  trv_thread thread = trv_start_thread(long_sleeper, &args);
  ASSERT_NE(nullptr, thread);
  // Gives the thread time to enter its sleep, so that the request interrupts a sleep already
  // begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(g_sleeper_awake.load());
  trv_queue_end_request(thread);
  // Polls for at most 100 * 50 ms = 5 s, far less than the 30 s sleep, so a true flag proves the
  // wake came from the request.
  for (int i = 0; i < 100 && !g_sleeper_awake; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(g_sleeper_awake.load()) << "the 30-second sleep was not cut short";
  trv_join_thread(thread);
}

TEST(Threads, WaitForAnyReturnsTheThreadThatEnded) {
  thread_args sleeper_args, quick_args;
  trv_thread threads[3] = {trv_start_thread(long_sleeper, &sleeper_args), nullptr,
                           trv_start_thread(quick_exit_code, &quick_args)};
  // The result is an index into the array. Slot 1 is empty and must be passed over, not reported
  // as ended, which leaves 2.
  EXPECT_EQ(2, trv_wait_for_any_thread(threads, 3));
  EXPECT_EQ(7, trv_join_thread(threads[2]));
  trv_queue_end_request(threads[0]);
  trv_join_thread(threads[0]);
}

// The stop's bounded wait tells whether every worker ended.
TEST(Threads, WaitForAllTellsWhetherAllEnded) {
  thread_args sleeper_args, quick_args;
  trv_thread threads[3] = {trv_start_thread(long_sleeper, &sleeper_args), nullptr,
                           trv_start_thread(quick_exit_code, &quick_args)};
  EXPECT_FALSE(trv_wait_for_all_threads(threads, 3, 100));
  // Waiting does not use up the thread: the same handle is waited for again below and then joined.
  EXPECT_TRUE(trv_wait_for_all_threads(&threads[2], 1, 30000));
  EXPECT_TRUE(trv_wait_for_all_threads(&threads[1], 1, 0)) << "an empty slot counts as ended";
  trv_queue_end_request(threads[0]);
  EXPECT_TRUE(trv_wait_for_all_threads(threads, 3, 30000));
  trv_join_thread(threads[0]);
  trv_join_thread(threads[2]);
}

TEST(Mutex, NamesArePrivateToTheProcess) {
  const std::string name = trv_mutex_name(TRV_MUTEX_LOG);
  char expected[64];
  snprintf(expected, sizeof(expected), "TRV_MUTEX_LOG_PID_%lx", trv_process_id());
  EXPECT_EQ(expected, name);
  EXPECT_TRUE(std::regex_match(trv_mutex_name(TRV_MUTEX_PERFSTAT), std::regex("TRV_MUTEX_PERFSTAT_PID_[0-9a-f]+")));
  // A name too long for the buffer ends the process with code 1, hence the death test.
  EXPECT_EXIT(trv_mutex_name(std::string(300, 'M').c_str()), ::testing::ExitedWithCode(1),
              "Something impossible has just happened\\.");
}

TEST(Mutex, EmptyRecordLocksNothing) {
  trv_mutex empty;
  TRV_LOCK(&empty);
  TRV_UNLOCK(&empty);
  EXPECT_EQ(SUCCEED, trv_lock_destroy(&empty));
}

TEST(Mutex, RecursiveForItsOwnerAndExclusiveForOthers) {
  trv_mutex mutex;
  ASSERT_EQ(SUCCEED, trv_lock_create(&mutex, TRV_MUTEX_PERFSTAT));
  TRV_LOCK(&mutex);
  TRV_LOCK(&mutex);  // the owner may lock again

  std::atomic<bool> other_has_it{false};
  std::thread other([&] {
    TRV_LOCK(&mutex);
    other_has_it = true;
    TRV_UNLOCK(&mutex);
  });
  // Lets the other thread reach its lock while this one still holds the mutex twice.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TRV_UNLOCK(&mutex);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(other_has_it.load()) << "released once, still held once";
  TRV_UNLOCK(&mutex);
  other.join();
  EXPECT_TRUE(other_has_it.load());
  EXPECT_EQ(SUCCEED, trv_lock_destroy(&mutex));
  EXPECT_EQ(nullptr, mutex.handle);
}

}  // namespace
