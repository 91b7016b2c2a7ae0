// Windows files the items must survive: a named pipe that never delivers must not
// hold the caller past Timeout, and a path given in Windows form.
#include <windows.h>
#include <gtest/gtest.h>
#include <sys/utime.h>

#include <chrono>
#include <string>

#include "file_test_support.h"
#include "test_file.h"

// Here the open itself fails for a directory with EACCES, so no read is attempted.
const char* const kDirectoryContentsOutcome = "m:Cannot open file: [13] Permission denied";
const char* const kDirectoryMd5Outcome = "m:Cannot open file: [13] Permission denied";

// A failed ASSERT_EQ returns from this helper only; the calling test continues.
void set_file_times(const std::filesystem::path& path, int64_t access, int64_t modify) {
  __utimbuf64 times{access, modify};
  ASSERT_EQ(0, _wutime64(path.c_str(), &times));
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(NamedPipe, SilentServerEndsInTimeOut) {
  // The process id keeps test runs at the same time from meeting on one pipe name.
  const std::wstring name = L"\\\\.\\pipe\\trv_file_items_" + std::to_wstring(GetCurrentProcessId());
  // An outbound pipe lets the server write and the client read. The server never writes, so the
  // handler's open succeeds and its read finds nothing until the timeout of one second.
  const HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                         4096, 0, nullptr);
  // CreateNamedPipeW reports failure with INVALID_HANDLE_VALUE and not with null.
  ASSERT_NE(INVALID_HANDLE_VALUE, server);
  timeout_setting timeout(1);
  const auto start = std::chrono::steady_clock::now();
  const std::string path = "\\\\.\\pipe\\trv_file_items_" + std::to_string(GetCurrentProcessId());
  EXPECT_EQ("m:Timeout while processing item.", outcome(vfs_file_md5sum, {path}));
  EXPECT_LT(seconds_since(start), 60.0);
  CloseHandle(server);
}

TEST(WindowsPath, ForwardAndBackwardSlashesBothWork) {
  const temporary_folder folder;
  std::string path = utf8_path(folder.write_file("slashes.txt", "abc"));
  // Without a backslash in the path the replacement below would change nothing, and the second
  // check would repeat the first.
  ASSERT_NE(std::string::npos, path.find('\\')) << path;
  EXPECT_EQ("u:3", outcome(vfs_file_size, {path}));
  for (char& c : path) c = c == '\\' ? '/' : c;
  EXPECT_EQ("u:3", outcome(vfs_file_size, {path}));
}

}  // namespace
