// Windows only: the command shell is the system's own cmd.exe whatever the search
// order would find first, and a command without a job of its own (the agent in a job
// on a system without nested jobs) still ends with the processes it runs: the process
// list shows them as long as their parents live (a background process whose parent
// has already ended is out of its reach, unlike a job's).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "command_containment.h"
#include "command_platform.h"
#include "test_processes.h"
#include "trv/common.h"
#include "trv/exec.h"
#include "trv/win32/wide_text.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

fs::path scratch_folder(const char* name) {
  const fs::path folder =
      fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder);
  return folder;
}

std::string helper(const std::string& args) {
  return (test_program_folder() / program_file("exec_test_helper")).string() + " " + args;
}

// The process id a helper recorded, looking `tries` times 50 ms apart; 0 without one.
long recorded_pid(const fs::path& file, int tries = 600) {
  for (int i = 0; i < tries; ++i) {
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid) return pid;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return 0;
}

bool process_gone(long pid) {
  for (int i = 0; i < 200 && process_running(pid); ++i) std::this_thread::sleep_for(milliseconds(50));
  return !process_running(pid);
}

// Makes a folder the current one for the life of the object.
class current_folder {
 public:
  explicit current_folder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  ~current_folder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(WindowsShell, RunsTheSystemShellNotACmdExeInTheCurrentFolder) {
  const fs::path folder = scratch_folder("trv_shell_test");
  // Another program by the name cmd.exe where the search order looks before the system folder.
  fs::copy_file(test_program_folder() / program_file("exec_test_helper"), folder / "cmd.exe",
                fs::copy_options::overwrite_existing);
  {
    current_folder here(folder);
    std::string output, error;
    ASSERT_EQ(SUCCEED, run_command_with_timeout("echo the system shell", &output, error, 30)) << error;
    trv_rtrim(output, " \r\n");
    EXPECT_EQ("the system shell", output);
  }
  wchar_t system_folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
  ASSERT_GT(length, 0u);
  const std::wstring shell = std::wstring(system_folder, length) + L"\\cmd.exe";
  EXPECT_EQ(shell, shell_program_path());
  // The command line (as messages show it) names the shell by that path too.
  EXPECT_EQ("\"" + trv_wide_to_utf8(shell.c_str()) + "\" /C \"echo x\"", shell_command_line("echo x"));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// In a child process (a death test): puts the process into a job with the given
// limits, as a launcher or scheduler may put the agent, and runs a command. Exits 0
// when the command ran and gave its output.
[[noreturn]] void run_command_inside_a_job(DWORD limit_flags) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = limit_flags;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  if (job == nullptr || !AssignProcessToJobObject(job, GetCurrentProcess())) {
    fprintf(stderr, "cannot enter a job\n");
    exit(2);
  }
  std::string output, error;
  if (run_command_with_timeout("echo inside a job", &output, error, 30) != SUCCEED) {
    fprintf(stderr, "the command failed: %s\n", error.c_str());
    exit(3);
  }
  trv_rtrim(output, " \r\n");
  exit(output == "inside a job" ? 0 : 4);
}

TEST(WindowsShell, CommandsRunWhenTheAgentIsInAJob) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_command_inside_a_job(JOB_OBJECT_LIMIT_BREAKAWAY_OK), ::testing::ExitedWithCode(0), "")
      << "in a job that lets commands break away";
  EXPECT_EXIT(run_command_inside_a_job(0), ::testing::ExitedWithCode(0), "") << "in a job that does not";
}

TEST(WindowsShell, CommandWithoutItsOwnJobStillEndsEveryProcess) {
  const fs::path folder = scratch_folder("trv_no_job_test");
  force_commands_without_job(true);

  std::string output, error;
  ASSERT_EQ(SUCCEED, run_command_with_timeout("echo without a job", &output, error, 30)) << error;
  trv_rtrim(output, " \r\n");
  EXPECT_EQ("without a job", output);

  // The time-out ends the command, its process and the background process it started.
  const fs::path child_file = folder / "child", own_file = folder / "own";
  EXPECT_EQ(TIMEOUT_ERROR, run_command_with_timeout(
                               helper("background 60 " + child_file.string() + " " + own_file.string()).c_str(),
                               &output, error, 5));
  const long child = recorded_pid(child_file), own = recorded_pid(own_file);
  ASSERT_NE(0, child);
  ASSERT_NE(0, own);
  EXPECT_TRUE(process_gone(own)) << "the command outlived its time-out";
  EXPECT_TRUE(process_gone(child)) << "the background process outlived the time-out";

  force_commands_without_job(false);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
