// Linux files the items must survive: FIFOs and endless devices that must not hold
// the caller past Timeout, files and folders without access rights, and the
// digests compared with the md5sum and cksum utilities themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>

#include "file_test_support.h"
#include "test_file.h"
#include "trv/md5.h"

// Linux lets a directory be opened for reading and fails the read that follows, so both outcomes
// name the read and not the open.
const char* const kDirectoryContentsOutcome = "m:Cannot read from file.";
const char* const kDirectoryMd5Outcome = "m:Cannot read from file.";

// ASSERT_EQ leaves only this helper. The failure is recorded, but the calling test goes on with
// the old times.
void set_file_times(const std::filesystem::path& path, int64_t access, int64_t modify) {
  const timeval times[2] = {{static_cast<time_t>(access), 0}, {static_cast<time_t>(modify), 0}};
  ASSERT_EQ(0, utimes(path.c_str(), times));
}

namespace {

constexpr double kNoHangSeconds = 60;  // far above Timeout; only a hang reaches it

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// utimes sets only the access and modification times; the kernel stamps the change time with the
// present. The result must therefore be near now and not one of the two old values. One second of
// slack covers file times that come from a coarser clock than time().
TEST(StatusChangeTime, IsWhenTheTimesWereSet) {
  const temporary_folder folder;
  const std::filesystem::path file = folder.write_file("times.txt", "t");
  const time_t before = time(nullptr);
  set_file_times(file, 1000000000, 1200000000);
  const std::string change = outcome(vfs_file_time, {utf8_path(file), "change"});
  // Checked first because stoll throws on a failure message, which would hide the message itself.
  ASSERT_EQ("u:", change.substr(0, 2)) << change;
  EXPECT_GE(std::stoll(change.substr(2)), static_cast<long long>(before) - 1);
}

class Fifo : public ::testing::Test {
 protected:
  // The placeholder file is written only to learn the folder's path from its parent; the FIFO is
  // then made beside it.
  void SetUp() override {
    path_ = utf8_path(folder_.write_file("placeholder", "").parent_path() / "fifo");
    ASSERT_EQ(0, mkfifo(path_.c_str(), 0600));
  }

  temporary_folder folder_;
  std::string path_;
  timeout_setting timeout_{1};
};

// A plain blocking open of a FIFO waits for a writer, so these calls return only if the handlers
// avoid that wait. The exists item gives 0 although the path is there, because a FIFO is not a
// regular file.
TEST_F(Fifo, WithoutWriterNoItemWaits) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("u:0", outcome(vfs_file_size, {path_}));
  EXPECT_EQ("u:0", outcome(vfs_file_exists, {path_}));
  EXPECT_EQ("m:Cannot read from file.", outcome(vfs_file_contents, {path_}));
  EXPECT_EQ("m:Cannot read from file.", outcome(vfs_file_regexp, {path_, "x"}));
  EXPECT_EQ("m:Cannot read from file.", outcome(vfs_file_regmatch, {path_, "x"}));
  // No writer: the FIFO reads as empty.
  EXPECT_EQ("s:d41d8cd98f00b204e9800998ecf8427e", outcome(vfs_file_md5sum, {path_}));
  // The checksum of no bytes is the complement of zero, which is 4294967295.
  EXPECT_EQ("u:4294967295", outcome(vfs_file_cksum, {path_}));
  EXPECT_LT(seconds_since(start), kNoHangSeconds);
}

// As long as a writer end is open, an empty FIFO gives no end of file, so the digests can finish
// only through the one second limit of the fixture. The contents item reports a failed read, just
// as it does without a writer.
TEST_F(Fifo, SilentWriterEndsInTimeOut) {
  // This test holds a writer end that never writes.
  const int writer = open(path_.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("m:Timeout while processing item.", outcome(vfs_file_md5sum, {path_}));
  EXPECT_EQ("m:Timeout while processing item.", outcome(vfs_file_cksum, {path_}));
  EXPECT_EQ("m:Cannot read from file.", outcome(vfs_file_contents, {path_}));
  EXPECT_LT(seconds_since(start), kNoHangSeconds);
  close(writer);
}

TEST_F(Fifo, WriterThatSendsAndClosesIsDigested) {
  // Opening for both reading and writing succeeds at once on Linux, while a nonblocking open for
  // writing alone fails when there is no reader yet.
  const int writer = open(path_.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(3, write(writer, "abc", 3));
  // A reader end held by the test keeps the data in the FIFO after the writer
  // has gone; the handler reads it and then the end of the file.
  timeout_setting longer(3);
  std::string got;
  {
    // The reader must be open before the writer closes. When the last end closes, the kernel drops
    // the unread bytes, and the item would see an empty FIFO and give 4294967295. The reader is no
    // writer, so the end of the file still follows the three bytes.
    const int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    close(writer);
    got = outcome(vfs_file_cksum, {path_});
    close(reader);
  }
  EXPECT_EQ("u:1219131554", got);
}

TEST(EndlessDevice, DigestStopsAtTheTimeLimit) {
  timeout_setting timeout(1);
  const auto start = std::chrono::steady_clock::now();
  // Zeros keep coming without a pause, so a limit checked only while waiting for data would not
  // end this read.
  EXPECT_EQ("m:Timeout while processing item.", outcome(vfs_file_md5sum, {"/dev/zero"}));
  EXPECT_EQ("m:Timeout while processing item.", outcome(vfs_file_cksum, {"/dev/zero"}));
  // The line reader needs a file position, which a device does not keep.
  EXPECT_EQ("m:Cannot read from file.", outcome(vfs_file_regmatch, {"/dev/zero", "x"}));
  EXPECT_EQ("m:Cannot read from file.", outcome(vfs_file_contents, {"/dev/zero"}));
  EXPECT_EQ("u:0", outcome(vfs_file_exists, {"/dev/zero"}));
  EXPECT_LT(seconds_since(start), kNoHangSeconds);
}

TEST(AccessRights, FileWithoutReadAccessCannotBeOpened) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root: access rights do not stop root";
  const temporary_folder folder;
  const std::filesystem::path file = folder.write_file("secret.txt", "secret\n");
  ASSERT_EQ(0, chmod(file.c_str(), 0));
  const std::string path = utf8_path(file);
  EXPECT_EQ("u:1", outcome(vfs_file_exists, {path}));
  // Status needs search rights on the folder but no rights on the file, so the size, 7 for
  // "secret" and its newline, is still found.
  EXPECT_EQ("u:7", outcome(vfs_file_size, {path}));
  // One message for each of the five items in reader_outcomes; an item added there changes the
  // count here. 13 is EACCES.
  EXPECT_EQ(std::vector<std::string>(5, "m:Cannot open file: [13] Permission denied"), reader_outcomes(path));
}

TEST(AccessRights, FileInFolderWithoutAccessHasNoStatus) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root: access rights do not stop root";
  const temporary_folder folder;
  const std::filesystem::path file = folder.write_file("inner.txt", "x");
  const std::filesystem::path closed = file.parent_path() / "closed";
  std::filesystem::create_directory(closed);
  // The file is moved in while the folder is still open to the test; after the chmod the rename
  // would be refused.
  std::filesystem::rename(file, closed / "inner.txt");
  ASSERT_EQ(0, chmod(closed.c_str(), 0));
  const std::string message = "m:Cannot obtain file information: [13] Permission denied";
  EXPECT_EQ(message, outcome(vfs_file_exists, {utf8_path(closed / "inner.txt")}));
  EXPECT_EQ(message, outcome(vfs_file_size, {utf8_path(closed / "inner.txt")}));
  // Removing the inner file needs rights on its folder, so they come back before the temporary
  // folder goes out of scope. The checks above use EXPECT so that a failure still reaches this
  // line.
  chmod(closed.c_str(), 0700);
}

// The first word that a command prints for the file.
std::string first_word_of(const std::string& command) {
  // Reads one line at most and cuts it at the first space. The result is empty when the command
  // cannot start or prints nothing, which is how the caller detects a utility that is not
  // installed.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  if (fgets(buffer, sizeof(buffer), pipe) != nullptr) out = buffer;
  pclose(pipe);
  return out.substr(0, out.find(' '));
}

TEST(Utilities, DigestsEqualMd5sumAndCksum) {
  if (first_word_of("cksum /dev/null 2>/dev/null").empty() || first_word_of("md5sum /dev/null 2>/dev/null").empty()) {
    GTEST_SKIP() << "md5sum or cksum is not installed";
  }
  const temporary_folder folder;
  // The sizes lie on both sides of 16384 and just past 65536, so a byte lost or repeated at such a
  // block edge changes the digest. Size 0 covers input without any read data.
  for (const size_t size : {0u, 1u, 16383u, 16384u, 16385u, 65537u, 10000000u}) {
    const std::filesystem::path file = folder.write_file("u" + std::to_string(size), pattern_bytes(size));
    const std::string path = utf8_path(file);
    EXPECT_EQ("s:" + first_word_of("md5sum '" + path + "'"), outcome(vfs_file_md5sum, {path})) << size;
    EXPECT_EQ("u:" + first_word_of("cksum '" + path + "'"), outcome(vfs_file_cksum, {path})) << size;
  }
}

}  // namespace
