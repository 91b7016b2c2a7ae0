// The file system items over a stand-in for the system, including one that hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "item_eval.h"
#include "trv/fs_items.h"
#include "trv/item_pass.h"
#include "trv/settings.h"

namespace {

using netfs_test::check_case;
using netfs_test::item_case;

// Checks the vfs.fs.size and vfs.fs.discovery items against sources whose answers the tests
// choose, so that exact values and messages can be expected. A fixture puts the source in place
// with use_fs_source, the tests evaluate keys through check_case or evaluate, and the fixture
// takes the source away again. Read counts kept by the source show when an item_pass reuses an
// answer. A second source blocks inside read_space until released, which shows that the caller
// returns at the time-out and that the late answer does not reach its result.
class fake_volumes : public fs_source {
 public:
  fake_volumes() {
    spaces["c:"] = {400, 100};
    // One third has no exact binary form, so this pair makes the two percentages inexact.
    spaces["/odd"] = {3, 1};
    spaces["/proc"] = {0, 0};
    spaces["/full"] = {1000, 0};
  }

  bool read_space(const char* name, fs_space& space) override {
    // Counted before the lookup, so a question that fails counts as well; the pass test relies on
    // this for "d:".
    ++reads[name];
    // The match is exact and case-sensitive: "C:" fails although "c:" is known.
    const auto found = spaces.find(name);
    if (found == spaces.end()) return false;
    space = found->second;
    return true;
  }
  // The mounts are copied out even when a failure is set; the returned value alone tells the
  // caller which it was.
  fs_list_failure list_mounts(std::vector<fs_mount>& out) override {
    out = mounts;
    return list_failure;
  }

  std::map<std::string, fs_space> spaces;
  std::map<std::string, int> reads;  // questions to each file system
  std::vector<fs_mount> mounts;
  fs_list_failure list_failure = fs_list_failure::none;
};

class FsItems : public ::testing::Test {
 protected:
  void SetUp() override { use_fs_source(&volumes); }
  // Runs before the fixture's members are destroyed, so the source in use never points at a dead
  // volumes.
  void TearDown() override { use_fs_source(nullptr); }
  fake_volumes volumes;
};

class FsSizeKeys : public FsItems, public ::testing::WithParamInterface<item_case> {};

TEST_P(FsSizeKeys, GiveValueOrMessage) { check_case(GetParam()); }

item_case uint_case(const char* key, uint64_t value) { return {key, nullptr, RESULT_UINT64, value}; }
// The 0 fills uint_value, so that the value lands in double_value, the next member of the
// aggregate.
item_case double_case(const char* key, double value) { return {key, nullptr, RESULT_DOUBLE, 0, value}; }
item_case failing(const char* key, const char* message) { return {key, message}; }

// With 400 in total and 100 free, used is 400 - 100 = 300, pfree 100 * 100 / 400 = 25 and pused
// 75. A total of zero is a valid answer for total itself, but fails for both percentages, which
// would divide by it.
INSTANTIATE_TEST_SUITE_P(
    Size, FsSizeKeys,
    ::testing::Values(uint_case("vfs.fs.size[c:]", 400), uint_case("vfs.fs.size[c:,]", 400),
                      uint_case("vfs.fs.size[c:,total]", 400), uint_case("vfs.fs.size[c:,free]", 100),
                      uint_case("vfs.fs.size[c:,used]", 300), double_case("vfs.fs.size[c:,pfree]", 25.0),
                      double_case("vfs.fs.size[c:,pused]", 75.0), double_case("vfs.fs.size[/full,pused]", 100.0),
                      double_case("vfs.fs.size[/full,pfree]", 0.0), uint_case("vfs.fs.size[/proc,total]", 0),
                      failing("vfs.fs.size[/proc,pfree]", "Cannot calculate percentage because total is zero."),
                      failing("vfs.fs.size[/proc,pused]", "Cannot calculate percentage because total is zero."),
                      failing("vfs.fs.size[d:]", "Cannot obtain filesystem information."),
                      failing("vfs.fs.size[C:]", "Cannot obtain filesystem information."),
                      failing("vfs.fs.size", "Invalid first parameter."),
                      failing("vfs.fs.size[]", "Invalid first parameter."),
                      failing("vfs.fs.size[,free]", "Invalid first parameter."),
                      failing("vfs.fs.size[c:,free,x]", "Too many parameters."),
                      failing("vfs.fs.size[c:,Free]", "Invalid second parameter."),
                      failing("vfs.fs.size[c:,percent]", "Invalid second parameter.")));

// In a pass the modes of one file system ask it once; a failed question is asked again.
TEST_F(FsItems, TheModesOfAFileSystemShareOneQuestionInAPass) {
  {
    // The inner block bounds the pass: it ends at the closing brace, before the questions further
    // down.
    item_pass pass;
    check_case(uint_case("vfs.fs.size[c:,total]", 400));
    // Changed after the first answer on purpose: free must still be 100, from the kept answer,
    // where a new question would give 200.
    volumes.spaces["c:"] = {800, 200};
    check_case(uint_case("vfs.fs.size[c:,free]", 100));
    check_case(double_case("vfs.fs.size[c:,pused]", 75.0));
    // Calls with bad parameters belong in the pass too: the count for "c:" below must stay at 1 in
    // spite of them.
    check_case(failing("vfs.fs.size[c:,percent]", "Invalid second parameter."));
    check_case(failing("vfs.fs.size[d:]", "Cannot obtain filesystem information."));
    check_case(failing("vfs.fs.size[d:,free]", "Cannot obtain filesystem information."));
    check_case(failing("vfs.fs.size[c:,free,x]", "Too many parameters."));
    EXPECT_EQ(1, volumes.reads["c:"]);
    // Two keys, two questions: the failure for "d:" was not kept.
    EXPECT_EQ(2, volumes.reads["d:"]);
  }
  // With no pass each key asks for itself, so the new sizes show and the count goes from 1 to 3.
  check_case(uint_case("vfs.fs.size[c:,free]", 200));
  check_case(uint_case("vfs.fs.size[c:,total]", 800));
  EXPECT_EQ(3, volumes.reads["c:"]);
}

TEST_F(FsItems, PercentagesAddUpToOneHundred) {
  for (const std::string name : {"c:", "/odd", "/full"}) {
    item_result pfree;
    item_result pused;
    // ASSERT rather than EXPECT, since double_value means nothing when the evaluation failed.
    ASSERT_EQ(SUCCEED, netfs_test::evaluate("vfs.fs.size[" + name + ",pfree]", pfree)) << name;
    ASSERT_EQ(SUCCEED, netfs_test::evaluate("vfs.fs.size[" + name + ",pused]", pused)) << name;
    EXPECT_NEAR(100.0, pfree.double_value + pused.double_value, 1e-9) << name;
  }
}

TEST_F(FsItems, DiscoveryNamesDrivesByLetterAndEscapes) {
  // Only an upper-case letter followed by ":\" loses its backslash here: "C:\" becomes "C:", while
  // "c:\" and "E:\x\" stay whole. A type that is absent reads "UNKNOWN", but an empty one stays
  // empty.
  volumes.mounts = {{"C:\\", "NTFS", DRIVE_TYPE_FIXED},
                    {"D:\\", std::nullopt, DRIVE_TYPE_CDROM},
                    {"c:\\", "FAT32", DRIVE_TYPE_REMOVABLE},
                    {"E:\\x\\", "NTFS", DRIVE_TYPE_REMOTE},
                    {"/", "ext4", DRIVE_TYPE_FIXED},
                    {"/mnt/a \"b\"\\c", "tmpfs", DRIVE_TYPE_RAMDISK},
                    {"R:\\", "", DRIVE_TYPE_NO_ROOT_DIR},
                    {"/proc", "proc", DRIVE_TYPE_UNKNOWN}};
  check_case({"vfs.fs.discovery", nullptr, RESULT_STRING, 0, 0,
              "{\"data\":["
              "{\"{#FSNAME}\":\"C:\",\"{#FSTYPE}\":\"NTFS\",\"{#FSDRIVETYPE}\":\"fixed\"},"
              "{\"{#FSNAME}\":\"D:\",\"{#FSTYPE}\":\"UNKNOWN\",\"{#FSDRIVETYPE}\":\"cdrom\"},"
              "{\"{#FSNAME}\":\"c:\\\\\",\"{#FSTYPE}\":\"FAT32\",\"{#FSDRIVETYPE}\":\"removable\"},"
              "{\"{#FSNAME}\":\"E:\\\\x\\\\\",\"{#FSTYPE}\":\"NTFS\",\"{#FSDRIVETYPE}\":\"remote\"},"
              "{\"{#FSNAME}\":\"/\",\"{#FSTYPE}\":\"ext4\",\"{#FSDRIVETYPE}\":\"fixed\"},"
              "{\"{#FSNAME}\":\"/mnt/a \\\"b\\\"\\\\c\",\"{#FSTYPE}\":\"tmpfs\",\"{#FSDRIVETYPE}\":\"ramdisk\"},"
              "{\"{#FSNAME}\":\"R:\",\"{#FSTYPE}\":\"\",\"{#FSDRIVETYPE}\":\"norootdir\"},"
              "{\"{#FSNAME}\":\"/proc\",\"{#FSTYPE}\":\"proc\",\"{#FSDRIVETYPE}\":\"unknown\"}]}"});
}

// An empty list that was read without failure is a success with an empty array, not a message.
TEST_F(FsItems, DiscoveryOfNothing) {
  check_case({"vfs.fs.discovery", nullptr, RESULT_STRING, 0, 0, "{\"data\":[]}"});
}

TEST_F(FsItems, DiscoveryFailuresGiveTheirMessages) {
  volumes.list_failure = fs_list_failure::no_buffer_size;
  check_case({"vfs.fs.discovery", "Cannot obtain necessary buffer size from system."});
  volumes.list_failure = fs_list_failure::no_list;
  check_case({"vfs.fs.discovery", "Cannot obtain a list of filesystems."});
}

TEST(DriveTypeName, EveryNumber) {
  // The position in the array is the drive type's number, so the order matters.
  const char* const kNames[] = {"unknown", "norootdir", "removable", "fixed", "remote", "cdrom", "ramdisk"};
  for (unsigned type = 0; type < 7; ++type) EXPECT_STREQ(kNames[type], drive_type_name(type)) << type;
  // Capturing must start before the call, because 7, the first number past the names, also writes
  // a line to stderr.
  testing::internal::CaptureStderr();
  EXPECT_STREQ("unknown", drive_type_name(7));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("Something impossible has just happened."));
}

// A file system that does not answer until the test lets it.
class hung_volume : public fs_source {
 public:
  bool read_space(const char*, fs_space& space) override {
    // The lock is given up while waiting, which lets the test's thread call entered, answered and
    // release_and_wait in the meantime.
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    // Bounded, so that a broken test cannot leave the process hanging.
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    space = {10, 5};
    // Set under the lock and then announced, to wake release_and_wait.
    answered_ = true;
    changed_.notify_all();
    return true;
  }
  fs_list_failure list_mounts(std::vector<fs_mount>&) override { return fs_list_failure::no_list; }

  bool answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }
  bool entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  // Sets the flag that read_space waits for, then waits up to 60 seconds for the answer. Both
  // sides share one condition variable, so each checks its own flag on waking.
  void release_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return answered_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  // Never reset: once released, later calls to read_space find the condition true and answer
  // without waiting.
  bool released_ = false;
  bool answered_ = false;
};

// Puts the hung file system in place with a time-out of one second, and restores both.
struct hung_volume_in_place {
  explicit hung_volume_in_place(hung_volume& volume) {
    use_fs_source(&volume);
    trv_settings().timeout = 1;
  }
  ~hung_volume_in_place() {
    use_fs_source(nullptr);
    trv_settings().timeout = 3;
  }
};

TEST(FsSizeTimeout, HungFileSystemIsAbandonedAtTimeout) {
  // Static: the abandoned data thread may still be leaving it when the test ends.
  static hung_volume volume;
  // Declared after the volume and local to the test, so the source and the time-out are put back
  // at the end while the static volume lives on.
  const hung_volume_in_place in_place(volume);

  item_result result;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(NOTSUPPORTED, netfs_test::evaluate("vfs.fs.size[//server/share,pfree]", result));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_NE(nullptr, result_message(result));
  EXPECT_EQ("Timeout while waiting for data.", *result_message(result));
  EXPECT_EQ(RESULT_MESSAGE, result.kinds);
  // The time-out is one second; the bound sits a little lower to allow for timer differences, and
  // still rules out an immediate failure.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_TRUE(volume.entered());
  // Must be checked before the release below, after which the answer does arrive.
  EXPECT_FALSE(volume.answered()) << "the caller waited for the file system instead of the time-out";

  // The abandoned call ends when the file system answers; its value goes nowhere.
  volume.release_and_wait();
  EXPECT_TRUE(volume.answered());
  // The late value must not have been added to the result the caller already holds.
  EXPECT_EQ(RESULT_MESSAGE, result.kinds);

  // The same source answers at once now.
  item_result later;
  // Works because the release is lasting; 5 free of 10 gives 50 percent.
  EXPECT_EQ(SUCCEED, netfs_test::evaluate("vfs.fs.size[//server/share,pfree]", later));
  EXPECT_DOUBLE_EQ(50.0, later.double_value);
}

}  // namespace
