// A log file swapped for a FIFO: opening a FIFO for reading waits for a writer, so a
// reader that opened it the usual way would block the active-check thread for good.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "../log_items_test.h"

namespace {

using log_test::LogItems;

TEST_F(LogItems, AFifoUnderTheNameIsRefusedWithoutWaiting) {
  const std::string fifo = path("app.log");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  auto reading = std::async(std::launch::async, [&] {
    log_check_run run;
    run.flags = TRV_AI_LOG;
    run.analyse_budget = run.send_budget = 10;
    run.sink = [](const char*, uint64_t, const int*) { return SUCCEED; };
    log_position position;
    position.lastlogsize = 5;  // a position the listed file had
    uint64_t sent = 0;
    std::string error;
    const int ret = process_log(run, fifo.c_str(), position, &sent, nullptr, error);
    return std::make_pair(ret, error);
  });
  if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "reading a FIFO did not end within 30 s\n");
    std::_Exit(1);  // the read cannot be interrupted; waiting for it would hang the program
  }
  const auto [ret, error] = reading.get();
  EXPECT_EQ(FAIL, ret);
  EXPECT_EQ("\"" + fifo + "\" is not a regular file.", error);
}

}  // namespace
