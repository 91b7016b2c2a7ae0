// The log is process-wide and redirects the standard streams into its file, so
// every case writes from a child process (a death test) and checks the files after.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "message_cut.h"
#include "trv/common.h"
#include "trv/log.h"
#include "trv/platform.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a folder of its own in the temporary directory, named after the test, so that
// files left by one test do not reach another. The child process writes the log there, and the
// parent reads the files once the child has ended.
class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child starts the test program afresh and runs the test body again up to
    // the death statement. Code placed before EXPECT_EXIT therefore runs in both processes and has
    // to give the same result twice.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death-test child runs SetUp again: it must find the parent's files as they are.
    folder_ = fs::temp_directory_path() /
              (std::string("tarvos-log-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The flag is empty only in the parent. If the child cleared the folder too, a test with
    // several death statements would lose the files that its earlier children wrote, and the
    // checks repeated on the way to a later statement would fail.
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
      fs::remove_all(folder_);
      fs::create_directories(folder_);
    }
    log_ = (folder_ / "agent.log").string();
  }
  // The children leave through exit inside the death statement and do not get here, so their files
  // survive for the parent. The error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Opens the file in binary mode and drops a trailing '\r', so that Windows and Unix line ends
  // give the same strings. A missing file gives an empty list rather than an error.
  static std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }

  // Writes 4096-byte chunks and shortens the last: 1048577 bytes are 256 full chunks and one byte.
  // Opening the stream truncates the file, so the second run in the child leaves the same content.
  // The fill has no line feed, so the whole of it reads as one unfinished line.
  static void write_bytes(const std::string& path, size_t size, char fill) {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(4096, fill);
    for (size_t written = 0; written < size; written += chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - written)));
    }
  }

  fs::path folder_;
  std::string log_;
};

// Group 1 is the message after the numeric prefix, whose first number may be padded with blanks.
// The dot does not match '\r', so this relies on lines_of having removed it.
const std::regex kLinePattern(R"(^ *[0-9]{1,6}:[0-9]{8}:[0-9]{6}\.[0-9]{3} (.*)$)");

TEST_F(LogFiles, LineFormat) {
  // The empty pattern accepts whatever the child prints, so only the exit code is tested here; the
  // file is judged afterwards.
  EXPECT_EXIT(
      {
        open_log(LOGTO_FILE, LEVEL_WARNING, log_.c_str(), 1);
        write_log(LEVEL_WARNING, "first %d", 1);
        write_log(LEVEL_INFORMATION, "second");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const auto lines = lines_of(log_);
  ASSERT_EQ(2u, lines.size());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, kLinePattern)) << lines[0];
  // The file holds the bare message. The words such as "Warning: " that go to standard error
  // before a log is opened are not written here.
  EXPECT_EQ("first 1", match[1].str());
  ASSERT_TRUE(std::regex_match(lines[1], match, kLinePattern)) << lines[1];
  EXPECT_EQ("second", match[1].str());
}

TEST_F(LogFiles, LevelFilterFollowsDebugLevel) {
  const int message_levels[] = {LEVEL_CRITICAL, LEVEL_ERROR, LEVEL_WARNING, LEVEL_DEBUG, LEVEL_TRACE,
                                LEVEL_INFORMATION};
  for (int debug_level = 0; debug_level <= 5; ++debug_level) {
    // A separate file for each debug level. With a shared one, the lines of the earlier levels
    // would still be there and the lists would not match.
    const std::string file = log_ + std::to_string(debug_level);
    EXPECT_EXIT(
        {
          open_log(LOGTO_FILE, debug_level, file.c_str(), 0);
          for (int level : message_levels) write_log(level, "level %d", level);
          exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    std::vector<std::string> expected;
    for (int level : message_levels) {
      // Information messages pass at each debug level, even at 0. The others pass when their level
      // is not above it, so debug level 3 lets through levels up to 3.
      if (level == LEVEL_INFORMATION || level <= debug_level) expected.push_back("level " + std::to_string(level));
    }
    std::vector<std::string> seen;
    for (const std::string& line : lines_of(file)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, kLinePattern)) << line;
      seen.push_back(match[1].str());
    }
    EXPECT_EQ(expected, seen) << "DebugLevel=" << debug_level;
  }
}

TEST_F(LogFiles, RotatesAboveTheLimitAndReplacesTheOldFile) {
  write_bytes(log_ + ".old", 10, 's');
  // A limit of 1 means 1048576 bytes, and this file is one byte above it. The older ".old" file
  // has 10 bytes, so the sizes tell the two apart after the rotation.
  write_bytes(log_, 1048576 + 1, 'x');
  EXPECT_EXIT(
      {
        open_log(LOGTO_FILE, LEVEL_WARNING, log_.c_str(), 1);
        write_log(LEVEL_WARNING, "after rotation");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  // The exact size proves two things: the former ".old" file was replaced, not extended, and the
  // new line was not added before the rotation.
  EXPECT_EQ(1048576u + 1, fs::file_size(log_ + ".old"));
  const auto lines = lines_of(log_);
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("after rotation"));
}

TEST_F(LogFiles, FileAtTheLimitIsNotRotated) {
  // Exactly at the limit: rotation needs a size above it, so the line is appended and takes the
  // file past 1048576 bytes.
  write_bytes(log_, 1048576, 'x');
  EXPECT_EXIT(
      {
        open_log(LOGTO_FILE, LEVEL_WARNING, log_.c_str(), 1);
        write_log(LEVEL_WARNING, "appended");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(log_ + ".old"));
  EXPECT_GT(fs::file_size(log_), 1048576u);
}

// A size of 0 turns rotation off, both for ordinary writes and for an explicit check_log_rotation
// call, although the file starts at three times the smallest limit.
TEST_F(LogFiles, SizeZeroNeverRotates) {
  write_bytes(log_, 3 * 1048576, 'x');
  EXPECT_EXIT(
      {
        open_log(LOGTO_FILE, LEVEL_WARNING, log_.c_str(), 0);
        for (int i = 0; i < 3; ++i) write_log(LEVEL_WARNING, "line %d", i);
        check_log_rotation();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(log_ + ".old"));
  EXPECT_GT(fs::file_size(log_), 3u * 1048576);
}

// Eight threads write numbered lines; returns, per thread, the numbers seen in `lines`.
std::map<int, std::vector<int>> numbers_by_thread(const std::vector<std::string>& lines, bool& well_formed) {
  static const std::regex kWorkerLine(R"(worker ([0-7]) line ([0-9]+) x+)");
  std::map<int, std::vector<int>> seen;
  well_formed = true;
  for (const std::string& line : lines) {
    std::smatch outer, inner;
    const std::string& text = line;
    // A line that does not match marks the result as malformed, but the scan goes on, so the
    // numbers of the remaining lines are still collected.
    if (!std::regex_match(text, outer, kLinePattern)) {
      well_formed = false;
      continue;
    }
    // The match object keeps iterators into the string it searched, so the message needs a named
    // copy that lives until the numbers have been taken out.
    const std::string message = outer[1].str();
    if (!std::regex_match(message, inner, kWorkerLine)) {
      well_formed = false;
      continue;
    }
    seen[std::stoi(inner[1].str())].push_back(std::stoi(inner[2].str()));
  }
  return seen;
}

// Opens the log once, before the threads start, so that they share one open log. It must run in a
// child process, because the log stays open when it returns.
void write_from_eight_threads(const std::string& file, int lines_per_thread) {
  open_log(LOGTO_FILE, LEVEL_WARNING, file.c_str(), 1);
  const std::string padding(100, 'x');
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it. The padding can be
    // captured by reference because the threads are joined before it goes out of scope.
    workers.emplace_back([t, lines_per_thread, &padding] {
      for (int i = 0; i < lines_per_thread; ++i) write_log(LEVEL_WARNING, "worker %d line %d %s", t, i, padding.c_str());
    });
  }
  for (auto& worker : workers) worker.join();
}

TEST_F(LogFiles, ConcurrentWritersLoseNoLineAcrossARotation) {
  // The total has to stay between one and two limits. There are 12,800 lines of a little under 150
  // bytes, which is above 1048576 bytes and below twice that. A second rotation would replace the
  // ".old" file and lose the first lines, and the exact count below would fail.
  constexpr int kLinesPerThread = 1600;  // about 1.7 MiB in all: exactly one rotation
  EXPECT_EXIT(
      {
        write_from_eight_threads(log_, kLinesPerThread);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  ASSERT_TRUE(fs::exists(log_ + ".old"));
  // The old file is read first because it holds the earlier lines; only in this order do the
  // numbers of each thread run upward from 0.
  auto lines = lines_of(log_ + ".old");
  const auto current = lines_of(log_);
  lines.insert(lines.end(), current.begin(), current.end());

  bool well_formed = false;
  const auto seen = numbers_by_thread(lines, well_formed);
  EXPECT_TRUE(well_formed) << "a line was cut or two lines were mixed";
  ASSERT_EQ(8u, seen.size());
  for (const auto& [thread, numbers] : seen) {
    ASSERT_EQ(static_cast<size_t>(kLinesPerThread), numbers.size()) << "thread " << thread;
    // Lines of different threads may interleave freely, but those of one thread must appear once
    // each and in the order they were written.
    for (int i = 0; i < kLinesPerThread; ++i) ASSERT_EQ(i, numbers[static_cast<size_t>(i)]) << "thread " << thread;
  }
}

TEST_F(LogFiles, SeveralRotationsKeepWholeLinesInBothFiles) {
  EXPECT_EXIT(
      {
        write_from_eight_threads(log_, 4500);  // about 4.8 MiB: several rotations
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  // Each rotation discards the previous ".old" file, so the early numbers are gone and there may
  // be no line from 0 on. What must hold is that within one file the numbers of a thread follow
  // each other by one.
  for (const std::string& file : {log_ + ".old", log_}) {
    bool well_formed = false;
    const auto seen = numbers_by_thread(lines_of(file), well_formed);
    EXPECT_TRUE(well_formed) << file;
    for (const auto& [thread, numbers] : seen) {
      for (size_t i = 1; i < numbers.size(); ++i) {
        ASSERT_EQ(numbers[i - 1] + 1, numbers[i]) << file << " thread " << thread;  // no gap inside one file
      }
    }
  }
  // A file is moved aside only once it has grown past the limit, so the old one is always larger
  // than that.
  EXPECT_GT(fs::file_size(log_ + ".old"), 1048576u);
  // A file at or below the limit still takes one more line, so it can exceed the limit by less
  // than one line. The lines here are shorter than the 200 bytes allowed.
  EXPECT_LE(fs::file_size(log_), 1048576u + 200);
}

TEST_F(LogFiles, OpenFailures) {
  const std::string long_name = (folder_ / std::string(2048, 'n')).string();
  // The open_log call itself has to end the process with code 1. If it returned, the death test
  // would fail.
  EXPECT_EXIT(open_log(LOGTO_FILE, LEVEL_WARNING, long_name.c_str(), 1), ::testing::ExitedWithCode(1),
              "too long path for logfile");
  const std::string missing_folder = (folder_ / "no-such-folder" / "x.log").string();
  // The brackets are escaped because the text is a regular expression, in which a bare one would
  // open a character set.
  EXPECT_EXIT(open_log(LOGTO_FILE, LEVEL_WARNING, missing_folder.c_str(), 1), ::testing::ExitedWithCode(1),
              "unable to open log file \\[.*x\\.log\\]: \\[.*\\] ");
}

// The programs hand file names over as UTF-8; on Windows a name the log opened by its
// narrow name would be another file than the one whose size the rotation checks.
TEST_F(LogFiles, NonAsciiFileNameIsWrittenAndRotated) {
  // Built from UTF-8 literals, so the path is right whatever narrow encoding the platform uses.
  const fs::path file = folder_ / fs::path(u8"agent\u00e9.log");
  const fs::path old_file = folder_ / fs::path(u8"agent\u00e9.log.old");
  {
    // The enclosing block closes the stream, so the full size is on disk before the child opens
    // the log and compares it with the limit.
    std::ofstream out(file, std::ios::binary);
    out << std::string(1048576 + 1, 'x');
  }
  const std::u8string utf8_name = file.u8string();
  // The log takes plain char, whereas u8string gives char8_t, so the same bytes are passed on
  // under the other type without conversion.
  const std::string name(reinterpret_cast<const char*>(utf8_name.data()), utf8_name.size());
  EXPECT_EXIT(
      {
        open_log(LOGTO_FILE, LEVEL_WARNING, name.c_str(), 1);
        write_log(LEVEL_WARNING, "after rotation");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  ASSERT_TRUE(fs::exists(old_file));
  EXPECT_EQ(1048576u + 1, fs::file_size(old_file));
  std::ifstream in(file, std::ios::binary);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "nothing written under the right name";
  EXPECT_NE(std::string::npos, line.find("after rotation")) << line;
  size_t entries = 0;
  // Exactly two entries may exist, the log and its ".old" file. A name decoded wrongly in either
  // step would leave a third.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++entries;
  EXPECT_EQ(2u, entries) << "a file under a garbled name appeared";
}

// Cuts at a character boundary, with the mark, within the limit; texts that fit stay.
TEST(MessageCut, FitsUtf16UnitsAtCharacterBoundaries) {
  const std::string mark = LOG_CUT_MARK;
  const std::string e_acute = "\xC3\xA9";           // one unit, two bytes
  const std::string g_clef = "\xF0\x9D\x84\x9E";  // two units (a surrogate pair), four bytes
  // The expected texts leave 14 of the 20 units for the message, which holds for a mark of six
  // units; a mark of another length needs new cases. With 13 letters, the one-unit character still
  // fits, while the two-unit clef would need 15 and is dropped whole. With 12 letters the clef
  // fits exactly.
  struct {
    std::string message;
    size_t max_units;
    std::string expected;
  } cases[] = {
      {"short", 100, "short"},
      {std::string(20, 'a'), 20, std::string(20, 'a')},
      {std::string(21, 'a'), 20, std::string(20 - mark.size(), 'a') + mark},
      {std::string(13, 'a') + e_acute + "bbbbbbbb", 20, std::string(13, 'a') + e_acute + mark},
      {std::string(13, 'a') + g_clef + "bbbbbbbb", 20, std::string(13, 'a') + mark},
      {std::string(12, 'a') + g_clef + "bbbbbbbb", 20, std::string(12, 'a') + g_clef + mark},
      // A byte that is no UTF-8 counts as the one unit it becomes.
      {std::string(25, '\xFF'), 20, std::string(20 - mark.size(), '\xFF') + mark},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, fit_message_to_utf16_units(c.message, c.max_units)) << c.message.size();
  }

  // A 40,000-character line for the event log, whose strings hold at most 31,839.
  const std::string line = std::string(39990, 'x') + "0123456789";
  const std::string fitted = fit_message_to_utf16_units(line, 31839 - 19);
  // The line is plain ASCII, so bytes and units are the same number here and the result must use
  // the limit to the full, mark included.
  EXPECT_EQ(31839u - 19, fitted.size());
  EXPECT_EQ(0u, fitted.compare(fitted.size() - mark.size(), mark.size(), mark));
  // Apart from the mark, the result must be an unchanged beginning of the line.
  EXPECT_EQ(0u, line.compare(0, fitted.size() - mark.size(), fitted, 0, fitted.size() - mark.size()));

  EXPECT_EQ(2u, utf8_prefix_length("ab" + e_acute, 3)) << "the cut would split the last character";
  EXPECT_EQ(4u, utf8_prefix_length("ab" + e_acute, 4));
  // The clef takes bytes 3 to 6, so a limit of 5 would end inside it and the length falls back to
  // 2.
  EXPECT_EQ(2u, utf8_prefix_length("ab" + g_clef, 5));
}

TEST(SystemLog, ErrorAndInformationEventsAreWritten) {
  // This test has no LogFiles fixture to set the style, and GoogleTest restores its flags after
  // each test, so it must be set here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        open_log(LOGTO_SYSTEM, LEVEL_WARNING, nullptr, 0);
        write_log(LEVEL_ERROR, "an error event");
        write_log(LEVEL_INFORMATION, "an information event");
        write_log(LEVEL_INFORMATION, "%s", std::string(40000, 'l').c_str());  // cut to fit
        close_log();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogType, NamesAndChecks) {
  EXPECT_EQ(LOGTO_SYSTEM, log_type_from_text("system"));
  EXPECT_EQ(LOGTO_FILE, log_type_from_text("file"));
  EXPECT_EQ(LOGTO_CONSOLE, log_type_from_text("console"));
  // The names are matched with their case, so "File" is as undefined as an empty text.
  EXPECT_EQ(LOGTO_UNDEFINED, log_type_from_text("File"));
  EXPECT_EQ(LOGTO_UNDEFINED, log_type_from_text(""));

  // The last member is null for settings that pass. A missing file name and an empty one are
  // refused alike, and "console" depends on the permission given by the caller.
  struct {
    const char* type;
    const char* file;
    bool console_allowed;
    int status;
    const char* message;
  } cases[] = {
      {"file", "/tmp/a.log", false, SUCCEED, nullptr},
      {"system", nullptr, false, SUCCEED, nullptr},
      {"console", nullptr, true, SUCCEED, nullptr},
      {"console", nullptr, false, FAIL,
       "ERROR: \"LogType\" \"console\" parameter can only be used with the -f (--foreground) command line option"},
      {"file", "", false, FAIL, "ERROR: \"LogType\" \"file\" parameter requires \"LogFile\" parameter to be set"},
      {"file", nullptr, false, FAIL, "ERROR: \"LogType\" \"file\" parameter requires \"LogFile\" parameter to be set"},
      {"syslog", nullptr, false, FAIL, "ERROR: invalid \"LogType\" configuration parameter: 'syslog'"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(c.status, check_log_type(c.type, c.file, c.console_allowed)) << c.type;
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.message == nullptr) {
      // An accepted setting must print nothing at all.
      EXPECT_EQ("", err);
    } else {
      // The "]: " is the end of the line's prefix. Together with the line feed it shows that the
      // message stands alone, with nothing added before or after it.
      EXPECT_NE(std::string::npos, err.find(std::string("]: ") + c.message + "\n")) << err;
    }
  }
}

// The 65,535-byte limit of a message never leaves half a character at its end.
TEST(LogBeforeOpen, LongMessageIsCutAtACharacterBoundary) {
  // The two-byte character takes bytes 65535 and 65536, so a cut at 65535 would keep only its
  // first byte. Both bytes must go, which leaves the 65534 letters.
  const std::string message = std::string(65534, 'm') + "\xC3\xA9" + "tail";
  ::testing::internal::CaptureStderr();
  write_log(LEVEL_WARNING, "%s", message.c_str());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string expected = "]: Warning: " + std::string(65534, 'm') + "\n";
  // Stops the test if the output is too short, since the subtraction on the next line would then
  // wrap around to a huge offset.
  ASSERT_GE(err.size(), expected.size());
  // Only the end is compared, because the start of the line holds a number that differs from run
  // to run.
  EXPECT_EQ(expected, err.substr(err.size() - expected.size()));
}

// Runs in the test process itself, where no log is open: the tests in this program text that call
// open_log do so in a child. In this state messages go to standard error, debug messages are
// dropped, and information messages carry no level word.
TEST(LogBeforeOpen, WarningsGoToStandardErrorWithPrefixes) {
  ::testing::internal::CaptureStderr();
  write_log(LEVEL_WARNING, "w");
  write_log(LEVEL_ERROR, "e");
  write_log(LEVEL_CRITICAL, "c");
  write_log(LEVEL_DEBUG, "hidden");
  write_log(LEVEL_INFORMATION, "i");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::regex expected(
      R"([^ ]+ \[[0-9]+\]: Warning: w\n[^ ]+ \[[0-9]+\]: Error: e\n[^ ]+ \[[0-9]+\]: ERROR: c\n[^ ]+ \[[0-9]+\]: i\n)");
  // The whole output has to match, so a line for the hidden debug message would make this fail.
  EXPECT_TRUE(std::regex_match(err, expected)) << err;
}

}  // namespace
