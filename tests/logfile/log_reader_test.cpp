// Log items over one file: parameter checks, line endings, budgets, modes, large
// records, encodings, global regular expression sets, templates, and a line that the
// value buffer refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_items_test.h"

namespace {

namespace fs = std::filesystem;
using log_test::LogItems;
using Lines = std::vector<std::string>;

// A bad key is still added as an item; the fault shows up when the item is checked. "log" has no
// parameters at all, while "log[]" has one that is empty, hence the two different messages.
TEST_F(LogItems, ParametersAreCheckedInOrder) {
  write("app.log", "x\n");
  const std::string f = path("app.log");
  // The "Too many parameters" key holds seven, one more than the output template in sixth place
  // that GlobalSetsAndOutputTemplates uses. For the fourth parameter, 0 and 1001 are both out of
  // range. The fifth is compared by case: "Skip" fails here although "skip" is accepted elsewhere.
  const struct {
    std::string key;
    const char* message;
  } cases[] = {
      {"log[" + f, "Invalid item key format."},
      {"log", "Invalid number of parameters."},
      {"log[]", "Invalid first parameter."},
      {"log[," + f + "]", "Invalid first parameter."},
      {"log[" + f + ",a,b,1,all,c,d]", "Too many parameters."},
      {"log[" + f + ",@nowhere]", "Global regular expression \"nowhere\" does not exist."},
      {"log[" + f + ",,,0]", "Invalid fourth parameter."},
      {"log[" + f + ",,,1001]", "Invalid fourth parameter."},
      {"log[" + f + ",,,lines]", "Invalid fourth parameter."},
      {"log[" + f + ",,,,Skip]", "Invalid fifth parameter."},
      {"log[" + f + ",,,,none]", "Invalid fifth parameter."},
  };
  for (const auto& c : cases) {
    active_item& item = add_item(c.key);
    std::string error;
    EXPECT_EQ(FAIL, check(item, &error)) << c.key;
    EXPECT_EQ(c.message, error) << c.key;
    EXPECT_EQ(0, item.log_error_count) << c.key;  // parameter errors are not suppressed
  }
  EXPECT_TRUE(take_values().empty());
}

TEST_F(LogItems, ThreeLinesThenAFourthOnceItsLineEndArrives) {
  // The lines end at offsets 4, 8 and 14, and "four" has no line end yet. The later append of 10
  // bytes completes it, which puts the final position at 14 + 4 + 10 = 28.
  write("app.log", "one\ntwo\nthree\nfour");
  active_item& item = add_item("log[" + path("app.log") + "]");
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ((Lines{"one", "two", "three"}), take_values());
  EXPECT_EQ(14u, item.lastlogsize);  // at the start of the unfinished line
  // The position stored with a value is the offset just past its line end, so reading can resume
  // there. take_values appends to this list on each call, so the comparison has to come before the
  // next call.
  EXPECT_EQ((std::vector<uint64_t>{4, 8, 14}), last_positions_);

  // A check that finds just the unfinished tail must send no part of it; a fragment sent now would
  // split the line in two once the rest arrives.
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_TRUE(take_values().empty());

  append("app.log", " and more\n");
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ((Lines{"four and more"}), take_values());
  EXPECT_EQ(28u, item.lastlogsize);
}

// Only a line that matches within itself is sent, whether the file is searched a
// block at a time (no encoding) or line by line (an encoding): "\s", "[[:space:]]"
// and "[[:cntrl:]]" also match a line end, so a match may run into the next line.
TEST_F(LogItems, AMatchThatRunsIntoTheNextLineDoesNotCount) {
  // In the first line, "ERROR" is followed by nothing but its line end, so "ERROR\s" could match
  // only by taking that line end in. "R[[:cntrl:]]" accepts the tab after ERROR but not the space
  // in "xERROR here". "R[[:space:]]+f" could match only from "ERROR" across into "foo", so nothing
  // is sent.
  write("app.log", "ERROR\nfoo\nxERROR here\nERROR\tthere\nR\n");
  const struct {
    const char* pattern;
    Lines sent;
  } cases[] = {
      {"ERROR\\s", {"xERROR here", "ERROR\tthere"}},
      {"ERROR[[:space:]]", {"xERROR here", "ERROR\tthere"}},
      {"R[[:cntrl:]]", {"ERROR\tthere"}},
      {"R[[:space:]]+f", {}},
      {"^R\\s*$", {"R"}},
  };
  for (const char* encoding : {"", "UTF-8"}) {
    for (const auto& c : cases) {
      // Pattern and encoding are both part of the key, so each combination is an item of its own
      // that starts at position 0 and reads the whole file.
      const std::string key = "log[" + path("app.log") + ",\"" + c.pattern + "\"," + encoding + ",,all]";
      active_item& item = add_item(key);
      ASSERT_EQ(SUCCEED, check(item)) << key;
      EXPECT_EQ(c.sent, take_values()) << key;
    }
  }
}

TEST_F(LogItems, CrLfAndALoneCrEndLines) {
  // The line ends are CR LF, CR, LF, CR LF and CR LF, so the lines take 7 + 7 + 6 + 2 + 6 = 28
  // bytes. The CR LF directly after "third" is an empty line, which is sent as an empty value and
  // not dropped.
  write("app.log", "first\r\nsecond\rthird\n\r\nlast\r\n");
  active_item& item = add_item("log[" + path("app.log") + "]");
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ((Lines{"first", "second", "third", "", "last"}), take_values());
  EXPECT_EQ(28u, item.lastlogsize);
}

TEST_F(LogItems, BudgetsLimitSentAndExaminedLines) {
  write("app.log", numbered_lines(1, 100));
  // maxlines 2 and an interval of 10 s: 20 values at most.
  active_item& all = add_item("log[" + path("app.log") + ",line,,2]", 10);
  ASSERT_EQ(SUCCEED, check(all));
  EXPECT_EQ(numbered(1, 20), take_values());
  EXPECT_EQ(numbered_lines(1, 20).size(), all.lastlogsize);
  ASSERT_EQ(SUCCEED, check(all));
  EXPECT_EQ(numbered(21, 40), take_values());

  // A rare match: 80 lines examined at most, and the position follows them.
  active_item& rare = add_item("log[" + path("app.log") + ",5$,,2]", 10);
  ASSERT_EQ(SUCCEED, check(rare));
  EXPECT_EQ((Lines{"line 5", "line 15", "line 25", "line 35", "line 45", "line 55", "line 65", "line 75"}),
            take_values());
  EXPECT_EQ(numbered_lines(1, 80).size(), rare.lastlogsize);
  ASSERT_EQ(SUCCEED, check(rare));
  EXPECT_EQ((Lines{"line 85", "line 95"}), take_values());
}

TEST_F(LogItems, SkipReadsOnlyNewLinesAndAllReadsTheFile) {
  write("app.log", numbered_lines(1, 3));
  active_item& skip = add_item("log[" + path("app.log") + ",,,,skip]");
  active_item& all = add_item("log[" + path("app.log") + ",,,,all]");
  EXPECT_EQ(1, skip.skip_old_data);
  ASSERT_EQ(SUCCEED, check(skip));
  EXPECT_TRUE(take_values().empty());
  EXPECT_EQ(numbered_lines(1, 3).size(), skip.lastlogsize);
  EXPECT_EQ(0, skip.skip_old_data);

  ASSERT_EQ(SUCCEED, check(all));
  EXPECT_EQ(numbered(1, 3), take_values());

  append("app.log", "line 4\n");
  ASSERT_EQ(SUCCEED, check(skip));
  EXPECT_EQ(numbered(4, 4), take_values());
}

TEST_F(LogItems, AFileThatShrankIsReadFromItsStart) {
  write("app.log", numbered_lines(1, 5));
  active_item& item = add_item("log[" + path("app.log") + "]");
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ(numbered(1, 5), take_values());

  // The rewrite leaves 6 bytes while the item's position is 35. A position past the end means that
  // the old content is gone, so reading starts again at 0.
  write("app.log", "new 1\n");
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ((Lines{"new 1"}), take_values());
  EXPECT_EQ(6u, item.lastlogsize);

  // A position beyond the end given by the server is also read from the start.
  active_item& restarted = add_item("log[" + path("app.log") + ",new]", 10, 1000);
  ASSERT_EQ(SUCCEED, check(restarted));
  EXPECT_EQ((Lines{"new 1"}), take_values());
}

TEST_F(LogItems, ALargeRecordGivesItsFirst256KbOnce) {
  // The record is 3 + 307200 bytes long, and its value is cut at 262144. The remainder has to be
  // passed over up to the line end, or it would arrive as a second value ahead of "after".
  const std::string big = "big" + std::string(300 * 1024, 'x');
  write("app.log", big + "\nafter\n");
  active_item& item = add_item("log[" + path("app.log") + "]");
  ASSERT_EQ(SUCCEED, check(item));
  const Lines values = take_values();
  ASSERT_EQ(2u, values.size());
  EXPECT_EQ(big.substr(0, 256 * 1024), values[0]);
  EXPECT_EQ("after", values[1]);
  EXPECT_EQ(1, log_count("Logfile contains a large record: \"big" + std::string(61, 'x') +
                         "\" (showing only the first 64 characters). Only the first 256 kB will be analyzed"));
  // The position covers the whole record and not just the part that was sent: the 7 bytes are its
  // line end and "after" with its own.
  EXPECT_EQ(big.size() + 7, item.lastlogsize);
  EXPECT_EQ(0, item.in_big_record);
}

TEST_F(LogItems, Utf16LinesBecomeUtf8) {
  // "héllo\n" and "two\r\n" in UTF-16 (little endian).
  const std::string bytes("h\0\xe9\0l\0l\0o\0\n\0t\0w\0o\0\r\0\n\0", 22);
  // The first line takes 12 bytes and the second 10. The length of 22 is given explicitly because
  // the text is full of zero bytes, at the first of which a plain C string would end.
  write("app.log", bytes);
  active_item& item = add_item("log[" + path("app.log") + ",,utf-16]");
  ASSERT_EQ(SUCCEED, check(item));
  EXPECT_EQ((Lines{"h\xc3\xa9llo", "two"}), take_values());
  EXPECT_EQ(22u, item.lastlogsize);
}

TEST_F(LogItems, CodePagesByNumberConvertAndLowerCaseCpPassesUnchanged) {
  write("app.log", "\xcf\xf0\xe8\n");  // "При" in Windows-1251
  active_item& by_number = add_item("log[" + path("app.log") + ",,1251]");
  active_item& by_cp = add_item("log[" + path("app.log") + ",,cp1251]");
  // The bare number selects the conversion, and each of the three bytes becomes a two-byte UTF-8
  // character.
  ASSERT_EQ(SUCCEED, check(by_number));
  EXPECT_EQ((Lines{"\xd0\x9f\xd1\x80\xd0\xb8"}), take_values());
  // In lower case the "cp" form is not an error: the check succeeds and the three bytes are sent
  // unconverted.
  ASSERT_EQ(SUCCEED, check(by_cp));
  EXPECT_EQ((Lines{"\xcf\xf0\xe8"}), take_values());
}

TEST_F(LogItems, GlobalSetsAndOutputTemplates) {
  write("app.log", "ok user=alice\nERROR user=bob\nERROR debug user=carol\n");
  // A line must satisfy both expressions of the set: the first line lacks "ERROR" and the third
  // contains "debug", so only the second is sent.
  regexp_list_add(context_.regexps, "errors", "ERROR", TRV_EXPR_INCLUDED, ',', TRV_MATCH_CASE);
  regexp_list_add(context_.regexps, "errors", "debug", TRV_EXPR_NOT_INCLUDED, ',', TRV_MATCH_CASE);
  active_item& set = add_item("log[" + path("app.log") + ",@errors]");
  ASSERT_EQ(SUCCEED, check(set));
  EXPECT_EQ((Lines{"ERROR user=bob"}), take_values());

  // The sixth parameter is the output template; "\1" sends just the text of the first group in
  // place of the whole line.
  active_item& group = add_item("log[" + path("app.log") + ",\"user=([a-z]+)\",,,,\\1]");
  ASSERT_EQ(SUCCEED, check(group));
  EXPECT_EQ((Lines{"alice", "bob", "carol"}), take_values());
}

TEST_F(LogItems, AMissingFileIsSuppressedTwiceThenNotSupported) {
  active_item& item = add_item("log[" + path("missing.log") + "]");
  std::string error;
  EXPECT_EQ(SUCCEED, check(item, &error));
  EXPECT_EQ(SUCCEED, check(item, &error));
  EXPECT_EQ(2, item.log_error_count);
  EXPECT_EQ(FAIL, check(item, &error));
  // Only the start of the message is compared, because the reason that follows comes from the
  // system.
  EXPECT_EQ(0u, error.find("Cannot obtain information for file \"" + path("missing.log") + "\": ")) << error;

  // It comes back once the file exists.
  item.log_error_count = 0;
  write("missing.log", "here\n");
  EXPECT_EQ(SUCCEED, check(item));
  EXPECT_EQ((Lines{"here"}), take_values());
}

TEST_F(LogItems, BadFilesFailWithoutLosingThePosition) {
  write("app.log", "");
  active_item& empty = add_item("log[" + path("app.log") + "]");
  EXPECT_EQ(SUCCEED, check(empty));
  EXPECT_EQ(0, empty.log_error_count);
  EXPECT_EQ(0u, empty.lastlogsize);

  fs::create_directories(folder_ / "folder.log");
  active_item& directory = add_item("log[" + path("folder.log") + "]", 10, 77);
  uint64_t sent = 0;
  int mtime_sent = 0;
  log_check_run run;
  run.flags = TRV_AI_LOG;
  run.analyse_budget = run.send_budget = 10;
  run.sink = [](const char*, uint64_t, const int*) { return SUCCEED; };
  std::string error;
  // process_logrt is called directly because run_log_check returns success for an item's first
  // failures, which would hide this result. The position of 77 must survive the failure, so that
  // reading can go on from there once a regular file is back.
  EXPECT_EQ(FAIL, process_logrt(directory, run, path("folder.log").c_str(), &sent, &mtime_sent, error));
  EXPECT_EQ("\"" + path("folder.log") + "\" is not a regular file.", error);
  EXPECT_EQ(77u, directory.lastlogsize);
}

// The value buffer holds at most half its size of log lines: with a buffer of 4 and
// no server, two lines fit per check. Every line arrives once, in order.
TEST_F(LogItems, RefusedLinesAreReadAgain) {
  // SetUp has already built a buffer of the default size, so the setting is changed and the buffer
  // is built anew to match it.
  trv_settings().buffer_size = 4;
  context_.buffer = value_buffer();
  init_value_buffer(context_.buffer, 4);
  write("app.log", numbered_lines(1, 5));
  active_item& item = add_item("log[" + path("app.log") + "]");
  Lines received;
  // Three rounds are enough, taking 2, 2 and 1 lines; the bound of five ends the loop if a check
  // makes no progress.
  for (int round = 0; round < 5 && received.size() < 5; round++) {
    ASSERT_EQ(SUCCEED, check(item));
    const Lines values = take_values();
    EXPECT_LE(values.size(), 2u);
    received.insert(received.end(), values.begin(), values.end());
    // The position must count accepted lines only: 14 after two lines, 28 after four and 35 after
    // five. If it moved past a refused line, that line would be lost.
    EXPECT_EQ(numbered_lines(1, static_cast<int>(received.size())).size(), item.lastlogsize);
  }
  EXPECT_EQ(numbered(1, 5), received);
}

// The reader stops at a refused line even when a later line would be taken: the
// buffer can have room again after a send between two lines.
TEST_F(LogItems, ALineAfterARefusedOneIsNotStoredInTheSameCheck) {
  write("app.log", numbered_lines(1, 5));
  int calls = 0;
  Lines stored;
  log_check_run run;
  run.flags = TRV_AI_LOG;
  run.analyse_budget = run.send_budget = 100;
  run.sink = [&](const char* value, uint64_t, const int*) {
    if (++calls == 3) return FAIL;
    stored.push_back(value);
    return SUCCEED;
  };
  log_position position;
  uint64_t sent = 0;
  std::string error;
  ASSERT_EQ(SUCCEED, process_log(run, path("app.log").c_str(), position, &sent, nullptr, error));
  EXPECT_EQ(numbered(1, 2), stored);
  EXPECT_TRUE(run.refused);
  EXPECT_EQ(numbered_lines(1, 2).size(), position.lastlogsize);
  EXPECT_EQ(position.lastlogsize, sent);

  run.refused = false;
  ASSERT_EQ(SUCCEED, process_log(run, path("app.log").c_str(), position, &sent, nullptr, error));
  EXPECT_EQ(numbered(1, 5), stored);
  EXPECT_EQ(numbered_lines(1, 5).size(), position.lastlogsize);
}

TEST_F(LogItems, LineEndsInWideEncodings) {
  const struct {
    std::string bytes;
    std::string cr, lf;
    size_t width;
    size_t line_length, next;
  } cases[] = {
      {std::string("ab\r\ncd", 6), "\r", "\n", 1, 2, 4},
      {std::string("ab\r", 3), "\r", "\n", 1, 2, 3},
      {std::string("a\0\r\0\n\0", 6), std::string("\r\0", 2), std::string("\n\0", 2), 2, 2, 6},
      {std::string("a\0\r\0", 4), std::string("\r\0", 2), std::string("\n\0", 2), 2, 2, 4},
      {std::string("\0\0\0a\0\0\0\n", 8), std::string("\0\0\0\r", 4), std::string("\0\0\0\n", 4), 4, 4, 8},
  };
  for (const auto& c : cases) {
    const char* next = nullptr;
    // The return value points at the first byte of the line end, and next is set just past it. In
    // "ab\r\ncd" these are offsets 2 and 4, so CR LF is taken as one line end. A CR that closes
    // the data counts by itself: "ab\r" gives 2 and 3.
    const char* end = find_line_end(c.bytes.data(), &next, c.bytes.data() + c.bytes.size(), c.cr, c.lf, c.width);
    ASSERT_NE(nullptr, end);
    EXPECT_EQ(c.line_length, static_cast<size_t>(end - c.bytes.data()));
    EXPECT_EQ(c.next, static_cast<size_t>(next - c.bytes.data()));
  }
  // At two bytes per character, three bytes hold one whole character and a single byte left over.
  // The search has to stop there, since comparing a full character would read past the end of the
  // data.
  const std::string odd("a\0b", 3);  // half a character is no line end
  const char* next = nullptr;
  EXPECT_EQ(nullptr, find_line_end(odd.data(), &next, odd.data() + 3, std::string("\r\0", 2),
                                   std::string("\n\0", 2), 2));
}

}  // namespace
