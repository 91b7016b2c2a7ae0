// A worker thread that faults writes the crash report to the log and the process
// ends. The faulting thread entries below exist only in this test program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crash_exit.h"
#include "trv/log.h"
#include "trv/threads.h"

namespace {

unsigned read_invalid_address(thread_args*) {
  volatile uintptr_t address = 16;  // volatile: the compiler may not see the fault coming
  return static_cast<unsigned>(*reinterpret_cast<volatile int*>(address));
}

// Recurses until the stack runs out; the volatile buffer keeps every frame.
unsigned recurse_forever(unsigned depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == ~0u) return 0;  // never reached: the stack ends long before
  frame[sizeof(frame) - 1] = frame[0];
  return recurse_forever(depth + 1) + frame[sizeof(frame) - 1];
}

unsigned overflow_the_stack(thread_args*) { return recurse_forever(0); }

// Opens a file log, runs `entry` as a listener thread and waits for it.
[[noreturn]] void run_faulting_listener(const std::string& log_file, thread_entry entry) {
  open_log(LOGTO_FILE, LEVEL_WARNING, log_file.c_str(), 0);
  write_log(LEVEL_WARNING, "before the fault");
  thread_args args;
  args.thread_role = 22;
  args.role_number = 1;
  trv_thread thread = trv_start_thread(entry, &args);
  trv_join_thread(thread);
  std::exit(0);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Checks the report's shape; `program` is the test program's file name.
void expect_report(const std::vector<std::string>& lines) {
  const std::string prefix = R"(^ *\d+:\d{8}:\d{6}\.\d{3} )";
  std::vector<std::regex> expected = {
      std::regex(prefix + "before the fault$"),
      std::regex(prefix + R"(Unhandled exception [0-9a-fA-F]+ detected at 0x[0-9a-fA-F]+\. Crashing \.\.\.$)"),
      std::regex(prefix + "====== Fatal information: ======$"),
      std::regex(prefix + "Program counter: 0x[0-9a-fA-F]{8,}$"),
      std::regex(prefix + "=== Registers: ===$"),
  };
  for (const char* name : {"r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rdi", "rsi", "rbp", "rbx", "rdx",
                           "rax", "rcx", "rsp", "efl", "csgsfs"}) {
    std::string padded = name;
    padded.resize(7, ' ');
    expected.emplace_back(prefix + padded + R"( = [ 0-9a-f]{16} = [ 0-9]{20} = [ \-0-9]{20}$)");
  }
  expected.emplace_back(prefix + "=== Backtrace: ===$");

  ASSERT_GE(lines.size(), expected.size() + 2);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], expected[i])) << "line " << i << ": " << lines[i];
  }

  // Frame lines: a number counting down to 1, the program path and the address.
  const std::regex frame(prefix + R"((\d+): (.*crash_report_test[^ ]*)(\(.*\))? \[0x[0-9a-fA-F]+\]$)");
  size_t i = expected.size();
  int frames = 0;
  long last_number = 0;
  std::smatch match;
  for (; i < lines.size() && std::regex_match(lines[i], match, frame); ++i, ++frames) {
    const long number = std::stol(match[1].str());
    if (frames > 0) {
      EXPECT_EQ(last_number - 1, number) << lines[i];
    }
    last_number = number;
  }
  EXPECT_GE(frames, 1);
  EXPECT_EQ(1, last_number);
  ASSERT_LT(i, lines.size());
  EXPECT_TRUE(std::regex_match(lines[i], std::regex(prefix + "================================$"))) << lines[i];
}

class CrashReport : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    log_file_ = (std::filesystem::temp_directory_path() / (std::string("trv_crash_") + info->name() + ".log")).string();
    std::filesystem::remove(log_file_);
  }
  void TearDown() override {
    if (getenv("TRV_KEEP_CRASH_LOG") == nullptr) std::filesystem::remove(log_file_);
  }

  std::string log_file_;
};

TEST_F(CrashReport, InvalidAddressInAListenerIsReportedAndEndsTheProcess) {
  EXPECT_EXIT(run_faulting_listener(log_file_, read_invalid_address), ended_by_memory_fault, "");
  expect_report(read_lines(log_file_));
}

TEST_F(CrashReport, StackOverflowInAWorkerIsReported) {
  EXPECT_EXIT(run_faulting_listener(log_file_, overflow_the_stack), ended_by_memory_fault, "");
  expect_report(read_lines(log_file_));
}

}  // namespace
