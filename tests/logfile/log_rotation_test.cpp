// The file list of log and logrt items: splitting the key's path, the sorted list,
// file identity and the old-to-new map, and reading across rename and copy-and-
// truncate rotations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log_items_test.h"

namespace {

namespace fs = std::filesystem;
using log_test::LogItems;
using Lines = std::vector<std::string>;

log_file_status status_of(int mtime, uint64_t size) {
  log_file_status status;
  status.is_regular = true;
  status.mtime = mtime;
  status.size = size;
  return status;
}

std::vector<std::string> names(const log_file_list& list) {
  std::vector<std::string> result;
  for (const log_file_record& f : list) result.push_back(f.filename);
  return result;
}

// A record whose digest covers all of its (small) size, so that comparing it needs no file.
log_file_record record(const char* name, int mtime, uint64_t size, uint8_t digest_byte, uint64_t ino) {
  log_file_record f;
  f.filename = name;
  f.mtime = mtime;
  f.size = size;
  f.md5size = static_cast<int>(size);
  std::memset(f.md5buf, digest_byte, sizeof(f.md5buf));
  f.dev = 7;
  f.ino_lo = ino;
  return f;
}

std::string matrix_text(const std::vector<char>& matrix) { return std::string(matrix.begin(), matrix.end()); }

TEST_F(LogItems, FilesAreSortedByTimeThenByDescendingName) {
  log_file_list list;
  add_logfile(list, "app.log", status_of(100, 1));
  add_logfile(list, "app.log.1", status_of(100, 1));
  add_logfile(list, "app.log.2", status_of(100, 1));
  add_logfile(list, "old.log", status_of(50, 1));
  add_logfile(list, "new.log", status_of(200, 1));
  add_logfile(list, "app.log.1", status_of(100, 1));
  EXPECT_EQ((std::vector<std::string>{"old.log", "app.log.2", "app.log.1", "app.log", "new.log"}), names(list));
  EXPECT_EQ(1, log_count("add_logfile() file 'app.log.1' already added"));
  EXPECT_EQ(-1, list[0].md5size);
  EXPECT_EQ(0u, list[0].processed_size);
}

TEST_F(LogItems, SplittingThePathFindsTheExistingDirectory) {
  const std::string sep = separator();
  std::string directory, pattern, error;
  // The pattern may hold the separator itself.
  const std::string with_separator = "app_[0-9]+" + sep + ".log";
  ASSERT_EQ(SUCCEED, split_filename((path("") + with_separator).c_str(), directory, pattern, error));
  EXPECT_EQ(path(""), directory);
  EXPECT_EQ(with_separator, pattern);

  const struct {
    std::string path;
    const char* message;
  } failures[] = {{"", "Cannot split empty path."},
                  {path(""), nullptr},
                  {"no-directory-here.log", "Non-existing disk or directory."}};
  for (const auto& f : failures) {
    error.clear();
    EXPECT_EQ(FAIL, split_filename(f.path.c_str(), directory, pattern, error)) << f.path;
    const std::string expected = f.message != nullptr ? f.message : "Cannot split path by \"" + sep + "\".";
    EXPECT_EQ(expected, error) << f.path;
  }
}

TEST_F(LogItems, SameFileDecisions) {
  std::string error;
  log_file_record old_file = record("a", 100, 50, 1, 5);
  EXPECT_EQ(TRV_FILE_SAME, is_same_file(old_file, record("b", 100, 50, 1, 5), TRV_FILE_ID_64, error));
  EXPECT_EQ(TRV_FILE_DIFFERENT, is_same_file(old_file, record("b", 100, 50, 1, 6), TRV_FILE_ID_64, error));
  EXPECT_EQ(TRV_FILE_SAME, is_same_file(old_file, record("b", 100, 50, 1, 6), TRV_FILE_ID_NONE, error));
  EXPECT_EQ(TRV_FILE_DIFFERENT, is_same_file(old_file, record("b", 99, 50, 1, 5), TRV_FILE_ID_64, error));
  EXPECT_EQ(TRV_FILE_DIFFERENT, is_same_file(old_file, record("b", 100, 49, 1, 5), TRV_FILE_ID_64, error));
  EXPECT_EQ(TRV_FILE_DIFFERENT, is_same_file(old_file, record("b", 100, 50, 2, 5), TRV_FILE_ID_64, error));
  log_file_record uncomputed = record("b", 100, 50, 1, 5);
  uncomputed.md5size = -1;
  EXPECT_EQ(TRV_FILE_DIFFERENT, is_same_file(old_file, uncomputed, TRV_FILE_ID_64, error));

  // A newer time with the same size: ask again; the next time the first bytes decide.
  EXPECT_EQ(TRV_FILE_ASK_AGAIN, is_same_file(old_file, record("b", 101, 50, 1, 5), TRV_FILE_ID_64, error));
  EXPECT_EQ(1, log_count("the modification time of log file \"a\" has been updated without changing its size"));
  old_file.size_retry = 1;
  EXPECT_EQ(TRV_FILE_SAME, is_same_file(old_file, record("b", 101, 50, 1, 5), TRV_FILE_ID_64, error));
  EXPECT_EQ(TRV_FILE_DIFFERENT, is_same_file(old_file, record("b", 101, 50, 3, 5), TRV_FILE_ID_64, error));
  EXPECT_EQ(1, log_count("after changing modification time the size of log file \"a\" still has not been updated, "
                         "consider it to be a new file"));
}

TEST_F(LogItems, AMapWithSeveralCandidatesIsMadeUnique) {
  std::vector<char> matrix = {'1', '1', '1', '1'};
  resolve_old2new(matrix, 2, 2);
  EXPECT_EQ("1001", matrix_text(matrix));

  // More old files than new ones: rows and columns from the last.
  matrix = {'1', '1', '0', '1', '0', '0'};
  resolve_old2new(matrix, 3, 2);
  EXPECT_EQ("100100", matrix_text(matrix));

  // A protected pair stays; the others give way around it.
  matrix = {'1', '0', '0', '0', '1', '1', '0', '1', '1'};
  resolve_old2new(matrix, 3, 3);
  EXPECT_EQ("100010001", matrix_text(matrix));
}

TEST_F(LogItems, IdentitiesFollowACopyWhoseOriginalWasTruncated) {
  std::string error;
  log_file_list old_list = {record("app.log", 100, 50, 1, 5)};
  // app.log kept its identity but was emptied and written again; app.log.1 is a copy.
  const log_file_list new_list = {record("app.log.1", 100, 50, 1, 9), record("app.log", 110, 20, 4, 5)};
  std::vector<char> matrix;
  ASSERT_EQ(SUCCEED, setup_old2new(matrix, old_list, new_list, TRV_FILE_ID_64, error));
  EXPECT_EQ("10", matrix_text(matrix));

  // Without the truncated original, a file with the same first bytes is a new file.
  const log_file_list replaced = {record("app.log.1", 100, 50, 1, 9), record("app.log", 110, 20, 4, 6)};
  ASSERT_EQ(SUCCEED, setup_old2new(matrix, old_list, replaced, TRV_FILE_ID_64, error));
  EXPECT_EQ("00", matrix_text(matrix));
}

// The map takes a byte per pair of files: past the bound the check fails at once,
// with the reason, and allocates nothing.
TEST_F(LogItems, TheMapOfTooManyFilesIsRefused) {
  std::string error;
  log_file_list old_list(4097, record("old", 100, 50, 1, 5));
  const log_file_list new_list(4096, record("new", 100, 50, 1, 5));
  std::vector<char> matrix;
  EXPECT_EQ(FAIL, setup_old2new(matrix, old_list, new_list, TRV_FILE_ID_64, error));
  EXPECT_EQ("Too many log files to compare: 4097 files of the previous check with 4096 files of this check "
            "exceed the limit of 16777216 pairs.",
            error);
  EXPECT_TRUE(matrix.empty());

  old_list.resize(3);
  ASSERT_EQ(SUCCEED, setup_old2new(matrix, old_list, log_file_list(new_list.begin(), new_list.begin() + 2),
                                   TRV_FILE_ID_64, error));
  EXPECT_EQ("111111", matrix_text(matrix));
}

class LogRotation : public LogItems {
 protected:
  std::string logrt_key(const std::string& extra = "") const {
    return "logrt[" + path("") + "app\\.log.*" + extra + "]";
  }
};

TEST_F(LogRotation, RenameRotationReadsTheRestThenTheNewFile) {
  write("app.log", numbered_lines(1, 10));
  active_item& item = add_item(logrt_key());
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(numbered(1, 10), take_values());

  append("app.log", numbered_lines(11, 11));
  fs::rename(path("app.log"), path("app.log.1"));
  write("app.log", numbered_lines(12, 13));
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(numbered(11, 13), take_values());
  ASSERT_EQ(2u, item.logfiles.size());

  // The next rotation shifts both names.
  fs::rename(path("app.log.1"), path("app.log.2"));
  fs::rename(path("app.log"), path("app.log.1"));
  write("app.log", numbered_lines(14, 14));
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(numbered(14, 14), take_values());
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_TRUE(take_values().empty());
  EXPECT_EQ(0, item.log_error_count);
}

TEST_F(LogRotation, CopyAndTruncateLosesAndRepeatsNothing) {
  write("app.log", numbered_lines(1, 10));
  active_item& item = add_item(logrt_key());
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(numbered(1, 10), take_values());

  // Lines written after the check are in the copy only.
  append("app.log", numbered_lines(11, 12));
  fs::copy_file(path("app.log"), path("app.log.1"));
  write("app.log", numbered_lines(13, 14));
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(numbered(11, 14), take_values());
  EXPECT_EQ(0, item.log_error_count);

  // A copy of a file that had been read to its end: same size, newer time. The
  // first check waits; the next one takes the copy for the file already read.
  fs::copy_file(path("app.log"), path("app.log.2"));
  shift_mtime("app.log.2", 5);
  write("app.log", numbered_lines(15, 15));
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(1, item.log_error_count);
  EXPECT_TRUE(take_values().empty());
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(numbered(15, 15), take_values());
  EXPECT_EQ(0, item.log_error_count);
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_TRUE(take_values().empty());
}

// A check keeps what the previous one learnt of a file that has not changed since.
// A file rewritten to the same size with the same modification time has changed,
// and must be read again from its start.
TEST_F(LogRotation, AFileRewrittenToTheSameSizeAndTimeIsReadAgain) {
  write("app.log", numbered_lines(1, 3));
  // Only a file that has been still for a second is taken as unchanged.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  active_item& item = add_item(logrt_key());
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(numbered(1, 3), take_values());
  ASSERT_EQ(SUCCEED, check(item));  // unchanged: nothing new
  EXPECT_TRUE(take_values().empty());

  const auto mtime = fs::last_write_time(path("app.log"));
  write("app.log", numbered_lines(4, 6));  // same length: "line N" with one digit
  fs::last_write_time(path("app.log"), mtime);
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(numbered(4, 6), take_values());
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_TRUE(take_values().empty());
  EXPECT_EQ(0, item.log_error_count);
}

// A check keeps the previous one's listing of a folder that has not changed since;
// a rotation changes the folder, and the new file is found.
TEST_F(LogRotation, ARotationAfterAQuietSpellIsFound) {
  write("app.log", numbered_lines(1, 3));
  write("other.txt", "not a log\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  active_item& item = add_item(logrt_key());
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(numbered(1, 3), take_values());
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_TRUE(take_values().empty());

  fs::rename(path("app.log"), path("app.log.1"));
  write("app.log", numbered_lines(4, 5));
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(numbered(4, 5), take_values());
  EXPECT_EQ(2u, item.logfiles.size());
  EXPECT_EQ(0, item.log_error_count);
}

// Rotated files of one size whose times all moved: one check waits for all of them,
// not one check per file (each wait counts as an error of the item).
TEST_F(LogRotation, FilesWhoseTimesMovedTogetherWaitOneCheck) {
  write("app.log.3", numbered_lines(1, 2));
  write("app.log.2", numbered_lines(3, 4));
  write("app.log.1", numbered_lines(5, 6));
  write("app.log", numbered_lines(7, 8));
  shift_mtime("app.log.3", -40);
  shift_mtime("app.log.2", -30);
  shift_mtime("app.log.1", -20);
  shift_mtime("app.log", -10);
  active_item& item = add_item(logrt_key());
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(numbered(1, 8), take_values());

  for (const char* name : {"app.log.3", "app.log.2", "app.log.1", "app.log"}) shift_mtime(name, 5);
  ASSERT_EQ(SUCCEED, check(item));  // the wait is suppressed, and counted
  EXPECT_EQ(1, item.log_error_count);
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(0, item.log_error_count);
  EXPECT_TRUE(take_values().empty());
}

// A file whose time moved without its size waits one check. It is then compared
// with every new file of its size: a newer one must not make it wait again in the
// same check, or every check would end waiting and the item would become not
// supported.
TEST_F(LogRotation, ALikeSizedNewerFileDoesNotMakeAFileWaitAgain) {
  write("app.log", numbered_lines(1, 2));
  shift_mtime("app.log", -20);
  active_item& item = add_item(logrt_key());
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(numbered(1, 2), take_values());

  shift_mtime("app.log", 5);
  write("app.log.1", numbered_lines(3, 4));
  shift_mtime("app.log.1", -10);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(SUCCEED, check(item)) << "check " << i;
    EXPECT_LE(item.log_error_count, 1) << "check " << i;
  }
  EXPECT_EQ(numbered(3, 4), take_values());
}

TEST_F(LogRotation, SkipModeReadsOnlyNewLinesOfTheNewestFile) {
  write("app.log.2", numbered_lines(1, 2));
  write("app.log.1", numbered_lines(3, 4));
  write("app.log", numbered_lines(5, 6));
  shift_mtime("app.log.2", -20);
  shift_mtime("app.log.1", -10);
  active_item& skip = add_item(logrt_key(",,,,skip"));
  active_item& all = add_item(logrt_key(",,,,all"));
  ASSERT_EQ(SUCCEED, check(skip));
  EXPECT_TRUE(take_values().empty());
  ASSERT_EQ(SUCCEED, check(all));
  EXPECT_EQ(numbered(1, 6), take_values());

  append("app.log", numbered_lines(7, 7));
  ASSERT_EQ(SUCCEED, check(skip));
  EXPECT_EQ(numbered(7, 7), take_values());
}

TEST_F(LogRotation, ARestartReadsOnFromThePositionOfTheServer) {
  write("app.log.1", numbered_lines(1, 3));
  shift_mtime("app.log.1", -30);
  write("app.log", numbered_lines(4, 6));
  active_item& first = add_item(logrt_key());
  ASSERT_EQ(SUCCEED, check(first));
  EXPECT_EQ(numbered(1, 6), take_values());

  // What the server was told: the position and time of the file read last.
  const uint64_t lastlogsize = first.lastlogsize;
  const int file_mtime = first.mtime;
  context_.items.clear();
  append("app.log", numbered_lines(7, 7));
  active_item& again = add_item(logrt_key(), 10, lastlogsize, file_mtime);
  ASSERT_EQ(SUCCEED, check(again));
  EXPECT_EQ(numbered(7, 7), take_values());
}

TEST_F(LogRotation, NoMatchingFileAndBadPatterns) {
  active_item& none = add_item(logrt_key(",,,,skip"));
  EXPECT_EQ(SUCCEED, check(none));
  EXPECT_EQ(0, none.skip_old_data);
  EXPECT_EQ(0, none.log_error_count);
  EXPECT_EQ(1, log_count("there are no files matching \"app\\.log.*\" in \"" + path("") +
                         "\" or insufficient access rights"));

  uint64_t sent = 0;
  int mtime_sent = 0;
  const struct {
    std::string parameter;
    std::string message;
  } cases[] = {
      {path("") + "app[", "Cannot compile a regular expression describing filename pattern: "},
      {"no-such-dir" + separator() + "app", "Non-existing disk or directory."},
  };
  for (const auto& c : cases) {
    active_item& item = add_item("logrt[" + c.parameter + "]");
    log_check_run run;
    run.flags = TRV_AI_LOGRT;
    run.analyse_budget = run.send_budget = 10;
    run.sink = [](const char*, uint64_t, const int*) { return SUCCEED; };
    std::string error;
    EXPECT_EQ(FAIL, process_logrt(item, run, c.parameter.c_str(), &sent, &mtime_sent, error)) << c.parameter;
    EXPECT_EQ(0u, error.find(c.message)) << error;
  }
}

}  // namespace
