#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "test_processes.h"
#include "trv/common.h"
#include "trv/exec.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// One scratch folder for the whole program. (The log lines of these runs are checked
// in the agent's own log by the black-box tests: a file log here would take over the
// test program's output.)
class ExecEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("trv_exec_test_" + std::to_string(steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  static inline fs::path folder;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ExecEnvironment);

std::string helper(const std::string& args) {
  return (test_program_folder() / program_file("exec_test_helper")).string() + " " + args;
}

std::string scratch(const char* name) { return (ExecEnvironment::folder / name).string(); }

// The process id a helper recorded, waiting up to the limit for the file; 0 without one.
long recorded_pid(const std::string& file, seconds limit = seconds(30)) {
  const auto end = steady_clock::now() + limit;
  while (true) {
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid) return pid;
    if (steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// Ending a process is not instant everywhere: wait a bounded time for it to go.
bool process_gone(long pid) {
  for (int i = 0; i < 200 && process_running(pid); ++i) std::this_thread::sleep_for(milliseconds(50));
  return !process_running(pid);
}

void rtrim_line_ends(std::string& text) { trv_rtrim(text, " \r\n"); }

TEST(RunCommand, EchoGivesItsOutput) {
  std::string output, error;
  ASSERT_EQ(SUCCEED, run_command_with_timeout("echo test", &output, error, 10)) << error;
  rtrim_line_ends(output);
  EXPECT_EQ("test", output);
  EXPECT_EQ("", error);
}

TEST(RunCommand, CollectsOutputAndErrorWhateverTheExitCode) {
  std::string output, error;
  ASSERT_EQ(SUCCEED, run_command_with_timeout(helper("fail").c_str(), &output, error, 10)) << error;
  EXPECT_NE(std::string::npos, output.find("to output")) << output;
  EXPECT_NE(std::string::npos, output.find("to error")) << output;
}

struct OutputSizeCase {
  long bytes;
  int status;
};

class OutputLimit : public ::testing::TestWithParam<OutputSizeCase> {};

// Far more than a pipe holds, up to the limit and just past it.
TEST_P(OutputLimit, AllowsUpToTheLimit) {
  const OutputSizeCase& c = GetParam();
  std::string output = "stale", error;
  // Before a log is opened, log lines go to standard error.
  ::testing::internal::CaptureStderr();
  const int status = run_command_with_timeout(helper("write " + std::to_string(c.bytes)).c_str(), &output, error, 20);
  const std::string log_lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.status, status) << error;
  if (c.status == SUCCEED) {
    EXPECT_EQ(static_cast<size_t>(c.bytes), output.size());
  } else {
    EXPECT_EQ("", output);
    EXPECT_EQ("", error) << "the reason is in the log, not in the message";
    EXPECT_NE(std::string::npos, log_lines.find("command output exceeded limit of 512 KB")) << log_lines;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, OutputLimit,
                         ::testing::Values(OutputSizeCase{200000, SUCCEED}, OutputSizeCase{524287, SUCCEED},
                                           OutputSizeCase{524288, FAIL}, OutputSizeCase{600 * 1024, FAIL}));

TEST(RunCommand, TimeoutEndsEveryProcessOfTheCommand) {
  const std::string child_file = scratch("timeout_child"), own_file = scratch("timeout_own");
  std::string output = "stale", error;
  const auto start = steady_clock::now();
  const int status = run_command_with_timeout(helper("background 60 " + child_file + " " + own_file).c_str(), &output,
                                              error, 5);
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(TIMEOUT_ERROR, status);
  EXPECT_EQ("Timeout while executing a shell script.", error);
  EXPECT_EQ("", output);
  EXPECT_GE(took, milliseconds(4900));
  EXPECT_LT(took, seconds(40));

  const long child = recorded_pid(child_file, seconds(1)), own = recorded_pid(own_file, seconds(1));
  ASSERT_NE(0, child) << "the background child did not start within the time-out";
  ASSERT_NE(0, own);
  EXPECT_TRUE(process_gone(own)) << "the command outlived its time-out";
  EXPECT_TRUE(process_gone(child)) << "the background child outlived the time-out";
}

TEST(RunCommand, BackgroundChildEndsWithASuccessfulRun) {
  const std::string child_file = scratch("background_child");
  std::string output, error;
  const auto start = steady_clock::now();
  ASSERT_EQ(SUCCEED, run_command_with_timeout(helper("background 60 " + child_file).c_str(), &output, error, 30))
      << error;
  EXPECT_LT(steady_clock::now() - start, seconds(25)) << "the run waited for the background child";
  const long child = recorded_pid(child_file, seconds(1));
  // The child may have been ended before it could record itself; when it did, it is gone.
  if (child != 0) {
    EXPECT_TRUE(process_gone(child));
  }
}

// A child that leaves the command's process group and session (Linux) or asks to
// break away from its job (Windows) still ends with the command: after a successful
// run and after a time-out alike.
struct EscapeCase {
  const char* name;
  bool command_waits;  // the command sleeps itself, past the time-out
};

class EscapingChild : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapingChild, EndsWithTheCommand) {
  const EscapeCase& c = GetParam();
  const std::string child_file = scratch((std::string("escape_child_") + c.name).c_str());
  const std::string own_file = scratch((std::string("escape_own_") + c.name).c_str());
  std::string args = "escape 60 " + child_file;
  if (c.command_waits) args += " " + own_file;
  std::string output, error;
  const int status = run_command_with_timeout(helper(args).c_str(), &output, error, c.command_waits ? 3 : 30);
  EXPECT_EQ(c.command_waits ? TIMEOUT_ERROR : SUCCEED, status) << error;

  const long child = recorded_pid(child_file, seconds(1));
  ASSERT_NE(0, child) << "the child did not record itself within the run";
  const bool gone = process_gone(child);
  if (!gone) end_process(child);
  EXPECT_TRUE(gone) << "the child that left the command outlived it";
}

INSTANTIATE_TEST_SUITE_P(Runs, EscapingChild,
                         ::testing::Values(EscapeCase{"after_the_run", false}, EscapeCase{"after_a_timeout", true}),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

// A command another thread runs at the same time must not keep this one's pipe open.
TEST(RunCommand, ConcurrentCommandsDoNotHoldEachOthersOutput) {
  const std::string sleeper_file = scratch("concurrent_sleeper");
  auto sleeper = std::async(std::launch::async, [&] {
    std::string output, error;
    return run_command_with_timeout(helper("sleep 5 " + sleeper_file).c_str(), &output, error, 30);
  });
  ASSERT_NE(0, recorded_pid(sleeper_file));

  std::string output, error;
  ASSERT_EQ(SUCCEED, run_command_with_timeout("echo quick", &output, error, 30)) << error;
  EXPECT_EQ(std::future_status::timeout, sleeper.wait_for(milliseconds(0)))
      << "the quick command waited for the sleeping one";
  EXPECT_EQ(SUCCEED, sleeper.get());
}

TEST(RunCommand, NowaitLeavesTheCommandRunning) {
  const std::string file = scratch("nowait");
  ASSERT_EQ(SUCCEED, trv_execute_nowait(helper("sleep 60 " + file).c_str()));
  const long pid = recorded_pid(file);
  ASSERT_NE(0, pid);
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_TRUE(process_running(pid));
  end_process(pid);
}

}  // namespace
