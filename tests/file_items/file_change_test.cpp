// The file items through a fake file access: failures the system rarely gives
// on demand (a status or open refused, a read error), a clock that jumps past the
// time limit at every possible check, and files that grow or shrink between the
// status and the read or while blocks are read.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "file_test_support.h"
#include "test_file.h"
#include "trv/md5.h"

namespace {

// What the fake does besides calling the system.
struct fake_behaviour {
  int status_error = 0;  // status fails with this error number
  int open_error = 0;    // open fails with this error number
  int reads_before_error = -1;
  std::function<void()> before_open;     // runs once, before the next open
  std::function<void(int)> after_read;   // runs after each read with its count
  int clock_calls_before_jump = -1;      // the clock passes the limit after that many calls
};

fake_behaviour fake;
int reads = 0;
int clock_calls = 0;

int fake_status(const char* path, file_status& status) {
  if (fake.status_error != 0) return fake.status_error;
  return system_file_access().status(path, status);
}

int fake_status_of_open(int fd, file_status& status) { return system_file_access().status_of_open(fd, status); }

int fake_open(const char* path, int& error) {
  if (fake.before_open) {
    auto hook = std::move(fake.before_open);
    fake.before_open = nullptr;
    hook();
  }
  if (fake.open_error != 0) {
    error = fake.open_error;
    return -1;
  }
  return system_file_access().open(path, error);
}

int fake_read(int fd, char* buffer, size_t size, double seconds) {
  if (fake.reads_before_error >= 0 && reads++ >= fake.reads_before_error) return FILE_READ_ERROR;
  const int n = system_file_access().read(fd, buffer, size, seconds);
  if (fake.after_read) fake.after_read(n);
  return n;
}

void fake_close(int fd) { system_file_access().close(fd); }

double fake_now() {
  ++clock_calls;
  return fake.clock_calls_before_jump >= 0 && clock_calls > fake.clock_calls_before_jump ? 1000.0 : 0.0;
}

constexpr file_access kFakeFiles = {fake_status, fake_status_of_open, fake_open, fake_read, fake_close, fake_now};

class FakeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = fake_behaviour{};
    reads = 0;
    clock_calls = 0;
  }
  void TearDown() override { fake = fake_behaviour{}; }

  std::string run(file_item item, const std::vector<std::string>& params) {
    reads = 0;
    clock_calls = 0;
    return outcome(item, params, kFakeFiles);
  }

  std::string write(const std::string& name, const std::string& bytes) {
    return utf8_path(folder_.write_file(name, bytes));
  }

  temporary_folder folder_;
};

void append_to(const std::string& path, const std::string& bytes) {
  std::ofstream out(path_from_utf8(path), std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void resize(const std::string& path, size_t size) { std::filesystem::resize_file(path_from_utf8(path), size); }

TEST_F(FakeFiles, StatusRefusedIsReportedWithItsErrorText) {
  const std::string path = write("a.txt", "abc");
  fake.status_error = EACCES;
  const std::string message = "m:Cannot obtain file information: [13] Permission denied";
  EXPECT_EQ(message, run(vfs_file_exists, {path}));
  EXPECT_EQ(message, run(vfs_file_size, {path}));
  EXPECT_EQ(message, run(vfs_file_time, {path, "access"}));
  EXPECT_EQ(message, run(vfs_file_contents, {path}));
}

TEST_F(FakeFiles, OpenRefusedIsReportedWithItsErrorText) {
  const std::string path = write("a.txt", "abc");
  fake.open_error = EACCES;
  EXPECT_EQ(std::vector<std::string>(5, "m:Cannot open file: [13] Permission denied"),
            reader_outcomes(path, kFakeFiles));
}

TEST_F(FakeFiles, EmptyFileThatCannotBeOpenedKeepsThePathStatus) {
  const std::string path = write("empty.txt", "");
  fake.open_error = EACCES;
  EXPECT_EQ("u:1", run(vfs_file_exists, {path}));
  EXPECT_EQ("u:0", run(vfs_file_size, {path}));
}

TEST_F(FakeFiles, ReadErrorOfABlockIsReported) {
  const std::string path = write("blocks.bin", pattern_bytes(40000));
  for (const int good_reads : {0, 1, 2}) {
    fake.reads_before_error = good_reads;
    EXPECT_EQ("m:Cannot read from file.", run(vfs_file_md5sum, {path})) << good_reads;
    EXPECT_EQ("m:Cannot read from file.", run(vfs_file_cksum, {path})) << good_reads;
  }
}

// The clock jumps past the limit after 1, 2, 3, ... readings (the first reading
// is the start of the handler): every reading
// item must stop with the time-out message, never with a partial value, until the
// jump comes late enough; it must have looked at the clock at least once per line
// or block.
struct TimeLimitCase {
  const char* name;
  file_item item;
  std::vector<std::string> params;  // "{file}" is the test file
  int lines_or_blocks;
};

std::ostream& operator<<(std::ostream& out, const TimeLimitCase& c) { return out << c.name; }

class TimeLimit : public FakeFiles, public ::testing::WithParamInterface<TimeLimitCase> {};

TEST_P(TimeLimit, IsCheckedBeforeEveryLineOrBlock) {
  const TimeLimitCase& c = GetParam();
  const std::string path = write("limit.txt", "one=1\ntwo=2\nthree=3\n" + std::string(40000, 'z'));
  std::vector<std::string> params;
  for (const std::string& p : c.params) params.push_back(p == "{file}" ? path : p);

  const std::string full = run(c.item, params);
  ASSERT_NE("m:Timeout while processing item.", full);
  int first_success = -1;
  for (int calls = 1; calls < 100 && first_success < 0; ++calls) {
    fake.clock_calls_before_jump = calls;
    const std::string got = run(c.item, params);
    if (got == full) {
      first_success = calls;
    } else {
      ASSERT_EQ("m:Timeout while processing item.", got) << "jump after " << calls << " clock readings";
    }
  }
  EXPECT_GT(first_success, c.lines_or_blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Items, TimeLimit,
    ::testing::Values(TimeLimitCase{"contents", vfs_file_contents, {"{file}"}, 4},
                      TimeLimitCase{"regexp", vfs_file_regexp, {"{file}", "^z+$", "", "4"}, 4},
                      TimeLimitCase{"regmatch", vfs_file_regmatch, {"{file}", "zzz"}, 4},
                      TimeLimitCase{"md5sum", vfs_file_md5sum, {"{file}"}, 3},
                      TimeLimitCase{"cksum", vfs_file_cksum, {"{file}"}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeFiles, ContentsThatGrowPastTheLimitAfterTheStatusAreRefused) {
  const std::string path = write("grows.txt", "small\n");
  fake.before_open = [&] { append_to(path, std::string(70000, 'g')); };
  EXPECT_EQ("m:File is too large for this check.", run(vfs_file_contents, {path}));
}

TEST_F(FakeFiles, ContentsThatShrinkAfterTheStatusGiveWhatIsLeft) {
  const std::string path = write("shrinks.txt", "abc\n" + std::string(1000, 's'));
  fake.before_open = [&] { resize(path, 3); };
  EXPECT_EQ("t:abc", run(vfs_file_contents, {path}));
}

TEST_F(FakeFiles, DigestOfAFileThatGrowsWhileReadCoversWhatWasRead) {
  const std::string original = pattern_bytes(20000);
  const std::string path = write("grows.bin", original);
  const std::string added(5000, 'n');
  bool appended = false;
  fake.after_read = [&](int) {
    if (!appended) append_to(path, added);
    appended = true;
  };
  EXPECT_EQ("s:" + md5_hex((original + added).data(), original.size() + added.size()),
            run(vfs_file_md5sum, {path}));
}

TEST_F(FakeFiles, DigestOfAFileThatShrinksWhileReadCoversWhatWasRead) {
  const std::string original = pattern_bytes(40000);
  const std::string path = write("shrinks.bin", original);
  bool cut = false;
  fake.after_read = [&](int) {
    if (!cut) resize(path, 100);
    cut = true;
  };
  EXPECT_EQ("s:" + md5_hex(original.data(), 16384), run(vfs_file_md5sum, {path}));
}

}  // namespace
