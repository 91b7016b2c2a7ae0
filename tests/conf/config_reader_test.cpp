/*
 * Checks how try_read_config_file() turns configuration files into values, by writing small files
 * to a temporary folder, reading them and comparing both the stored values and the messages on
 * standard error. The fixture owns the folder, the target variables and a table that points at
 * them, so a read shows its effect in the fixture's own members. Those members keep their values
 * between two reads of one test, and a multi-line parameter keeps adding to its list. The captured
 * messages, in contrast, are replaced by each read, so they have to be checked before the next
 * one. Tests with mandatory parameters bring a table of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/conf.h"

namespace fs = std::filesystem;

namespace {

// u8string() gives UTF-8 on every platform but in char8_t, so the bytes are copied into a
// std::string. path.string() would use the local code page on Windows, and the paths could then
// differ from what the files and messages contain.
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A fresh folder per test, removed afterwards.
class ConfigReader : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // The counter separates the tests of one process and the clock value separates processes, so
    // tests running side by side do not share a folder.
    folder_ = fs::temp_directory_path() / ("trv_conf_test_" + std::to_string(stamp) + "_" +
                                           std::to_string(counter++));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // fail the test.
    fs::remove_all(folder_, ignored);
  }

  // Writes the bytes as they are (no line end conversion) and returns the file's path.
  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = folder_ / name;
    // Lets a name such as "dir/sub/c.conf" create its folders on the way.
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before the reader opens the file.
    std::ofstream(path, std::ios::binary) << content;
    return utf8(path);
  }
  // Only builds the path, for files that should not exist or whose content has to name the path
  // before they are written.
  std::string path_of(const std::string& name) const { return utf8(folder_ / name); }

  // Reads the file with the test table; the printed messages land in `printed_`.
  int read(const std::string& path, int requirement = CONF_FILE_REQUIRED, int strictness = CONF_STRICT) {
    // The capture covers a single call, which keeps messages of earlier reads out of `printed_`.
    testing::internal::CaptureStderr();
    const int status = try_read_config_file(path.c_str(), table_, requirement, strictness);
    printed_ = testing::internal::GetCapturedStderr();
    return status;
  }
  // Anchored on both sides: the message must follow the "]: " of the log prefix directly and must
  // end its line, so a longer message that only contains the text does not match.
  bool printed(const std::string& message) const { return printed_.find("]: " + message + "\n") != std::string::npos; }

  fs::path folder_;
  std::string printed_;

  // The starting values act as defaults: a test that still finds 5 or 3600 knows that the read
  // left the variable alone.
  int number = 5;
  uint64_t big = 0;
  int mandatory_number = 0;
  int period = 3600;
  // Optional, so that a parameter that was never given differs from one given with an empty value.
  std::optional<std::string> text;
  std::optional<std::string> list;
  std::vector<std::string> lines;
  // Each row gives name, target, type, whether it is mandatory, and the lowest and highest value.
  // The target is a plain pointer, so its type has to fit the constant beside it: an int for
  // CFG_INT and CFG_TIME, an optional string for CFG_STRING and CFG_STRING_LIST, a vector for
  // CFG_MULTI_STRING. A range of 0, 0 sets no limit of its own.
  std::vector<cfg_parameter> table_{
      {"Number", &number, CFG_INT, CONF_OPTIONAL, 1, 100},
      {"Big", &big, CFG_UINT64, CONF_OPTIONAL, 0, 0},
      {"Unlimited", &mandatory_number, CFG_INT, CONF_OPTIONAL, 0, 0},
      {"Text", &text, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"List", &list, CFG_STRING_LIST, CONF_OPTIONAL, 0, 0},
      {"Line", &lines, CFG_MULTI_STRING, CONF_OPTIONAL, 0, 0},
      {"Period", &period, CFG_TIME, CONF_OPTIONAL, 60, 31536000},
  };
};

TEST_F(ConfigReader, CommentsAndBlankLinesOnly) {
  const std::string path = write("a.conf", "# comment\n\n   \n\t# indented comment\n");
  EXPECT_EQ(read(path), SUCCEED) << printed_;
  EXPECT_EQ(number, 5);
  EXPECT_FALSE(text.has_value());
  EXPECT_TRUE(printed_.empty());
}

TEST_F(ConfigReader, OptionalMissingFileKeepsDefaults) {
  EXPECT_EQ(read(path_of("missing.conf"), CONF_FILE_OPTIONAL), SUCCEED);
  EXPECT_TRUE(printed_.empty());
  EXPECT_EQ(number, 5);
}

TEST_F(ConfigReader, RequiredMissingFileFails) {
  const std::string path = path_of("missing.conf");
  EXPECT_EQ(read(path), FAIL);
  // Stops after the error number 2, "no such file", because the system's wording follows.
  EXPECT_NE(printed_.find("]: cannot open config file \"" + path + "\": [2] "), std::string::npos) << printed_;
}

TEST_F(ConfigReader, NoPathOnlyChecksMandatory) {
  testing::internal::CaptureStderr();
  // Called directly, since read() takes a std::string and cannot pass a null path. With every row
  // of the table optional there is nothing to miss, so even a required file succeeds.
  EXPECT_EQ(try_read_config_file(nullptr, table_, CONF_FILE_REQUIRED, CONF_STRICT), SUCCEED);
  EXPECT_TRUE(testing::internal::GetCapturedStderr().empty());
}

TEST_F(ConfigReader, StoresEveryType) {
  // K multiplies by 1024, and 1024 is above the maximum of 100. The suffix is valid; it is the
  // range that fails.
  const std::string path = write("a.conf",
                                 "Number=1K\n"  // out of range below
                                 "");
  EXPECT_EQ(read(path), FAIL);
  EXPECT_TRUE(printed("wrong value of \"Number\" in config file \"" + path + "\", line 1")) << printed_;

  // Blanks around names and values are dropped, and a repeated string keeps its last value. A
  // value starts after the first "=", so "a=b # not a comment" survives whole. List items are
  // trimmed one by one and an empty item stays, which turns " a , b,\t,c " into "a,b,,c". Repeated
  // "Line" entries add up, and the \r of the last one is not part of its value.
  const std::string good = write("b.conf",
                                 "  Number \t= 42\n"
                                 "Big=3T\n"
                                 "Text=first\n"
                                 "Text=a=b # not a comment\n"
                                 "List= a , b,\t,c \n"
                                 "Line=one\n"
                                 "Line= two \r\n");
  EXPECT_EQ(read(good), SUCCEED) << printed_;
  EXPECT_EQ(number, 42);
  // 3 * 2^40 does not fit in 32 bits, so this also shows that the full width is stored.
  EXPECT_EQ(big, 3 * UINT64_C(1099511627776));
  // The fallback "-" makes an absent value differ from an empty one.
  EXPECT_EQ(text.value_or("-"), "a=b # not a comment");
  EXPECT_EQ(list.value_or("-"), "a,b,,c");
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

TEST_F(ConfigReader, EmptyStringValueIsSetNotAbsent) {
  EXPECT_EQ(read(write("a.conf", "Text=\n")), SUCCEED);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "");
}

// Shared by the tables for Number and Period. `number` is compared only in accepted rows; the 0 in
// refused rows is a filler.
struct value_case {
  const char* line;
  bool accepted;
  int number;
};


// ConfigReader is already a test class, so only the parameter interface is added.
class ConfigValues : public ConfigReader, public testing::WithParamInterface<value_case> {};

TEST_P(ConfigValues, RangeAndSyntax) {
  const value_case& c = GetParam();
  const std::string path = write("a.conf", std::string("# first\n") + c.line + "\n");
  EXPECT_EQ(read(path), c.accepted ? SUCCEED : FAIL) << c.line << ": " << printed_;
  if (c.accepted) {
    EXPECT_EQ(number, c.number) << c.line;
  } else {
    EXPECT_TRUE(printed("wrong value of \"Number\" in config file \"" + path + "\", line 2")) << printed_;
  }
}

// Both ends of 1 to 100 are accepted, and 0 and 101 are refused. Suffixes are case-sensitive, so
// "1k" is no number. A blank after the value is trimmed, but one inside it is an error. "0050" is
// read as decimal 50; as octal it would be 40.
INSTANTIATE_TEST_SUITE_P(Table, ConfigValues,
                         testing::Values(value_case{"Number=1", true, 1}, value_case{"Number=100", true, 100},
                                         value_case{"Number=0", false, 0}, value_case{"Number=101", false, 0},
                                         value_case{"Number=", false, 0}, value_case{"Number=-1", false, 0},
                                         value_case{"Number=1k", false, 0}, value_case{"Number=10 ", true, 10},
                                         value_case{"Number=1 0", false, 0}, value_case{"Number=abc", false, 0},
                                         value_case{"Number=0050", true, 50}));

// A period takes seconds or the time suffixes, and none of the size suffixes.
class PeriodValues : public ConfigReader, public testing::WithParamInterface<value_case> {};

TEST_P(PeriodValues, TimeSuffixesAndRange) {
  const value_case& c = GetParam();
  const std::string path = write("a.conf", std::string(c.line) + "\n");
  EXPECT_EQ(read(path), c.accepted ? SUCCEED : FAIL) << c.line << ": " << printed_;
  if (c.accepted) {
    EXPECT_EQ(period, c.number) << c.line;
  } else {
    EXPECT_TRUE(printed("wrong value of \"Period\" in config file \"" + path + "\", line 1")) << printed_;
  }
}

// Both limits can be written with a suffix: 1m is 60, and 365d is 365 * 86400 = 31536000, while
// 366d is 31622400 and too long. Seconds have no suffix, so "1s" is refused, and a suffix without
// digits is no value.
INSTANTIATE_TEST_SUITE_P(Table, PeriodValues,
                         testing::Values(value_case{"Period=60", true, 60}, value_case{"Period=1m", true, 60},
                                         value_case{"Period=1h", true, 3600}, value_case{"Period=2d", true, 172800},
                                         value_case{"Period=1w", true, 604800},
                                         value_case{"Period=365d", true, 31536000},
                                         value_case{"Period=59", false, 0}, value_case{"Period=366d", false, 0},
                                         value_case{"Period=1K", false, 0}, value_case{"Period=1s", false, 0},
                                         value_case{"Period=h", false, 0}));

TEST_F(ConfigReader, IntegerWithoutUpperLimitMustFitAnInt) {
  EXPECT_EQ(read(write("a.conf", "Unlimited=2147483647\n")), SUCCEED) << printed_;
  EXPECT_EQ(mandatory_number, 2147483647);
  // One more than the largest int. Without this check the value would not fit its target.
  EXPECT_EQ(read(write("b.conf", "Unlimited=2147483648\n")), FAIL);
}

// In strict mode an unknown name fails the read; in lenient mode it is skipped without a message,
// even a name with a blank inside, and the known parameters are still stored. Names are
// case-sensitive, so "number" is unknown.
TEST_F(ConfigReader, UnknownParameterStrictAndLenient) {
  const std::string path = write("a.conf", "Number=7\nOther=1\nNum ber=3\n");
  EXPECT_EQ(read(path), FAIL);
  EXPECT_TRUE(printed("unknown parameter \"Other\" in config file \"" + path + "\", line 2")) << printed_;

  EXPECT_EQ(read(path, CONF_FILE_REQUIRED, CONF_LENIENT), SUCCEED) << printed_;
  EXPECT_EQ(number, 7);
  EXPECT_TRUE(printed_.empty());

  const std::string case_path = write("b.conf", "number=7\n");
  EXPECT_EQ(read(case_path), FAIL);
  EXPECT_TRUE(printed("unknown parameter \"number\" in config file \"" + case_path + "\", line 1"));
}

TEST_F(ConfigReader, LineWithoutEqualsSign) {
  const std::string path = write("a.conf", "\n\n  Number 5  \n");
  EXPECT_EQ(read(path), FAIL);
  EXPECT_TRUE(printed("invalid entry \"Number 5\" (not following \"parameter=value\" notation) in config file \"" +
                      path + "\", line 3"))
      << printed_;
}

TEST_F(ConfigReader, NonUtf8Line) {
  const std::string path = write("a.conf", "Text=ok\nText=\xC3\x28\n");
  EXPECT_EQ(read(path), FAIL);
  // The message repeats the offending bytes as they are, so the printed text is itself not valid
  // UTF-8 and is compared byte for byte.
  EXPECT_TRUE(printed("non-UTF-8 character at line 2 \"Text=\xC3\x28\" in config file \"" + path + "\"")) << printed_;

  // Each of these sequences must be refused on its own; the form of the message was checked above,
  // so only the result matters here.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"}) {
    EXPECT_EQ(read(write("b.conf", std::string("Text=") + bad + "\n")), FAIL) << bad;
  }
  EXPECT_EQ(read(write("c.conf", "Text=\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n")), SUCCEED) << printed_;
  // Valid multi-byte text has to come back unchanged.
  EXPECT_EQ(text.value_or(""), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST_F(ConfigReader, LineLengthLimit) {
  // 2048 bytes of content with "\n" or "\r\n" are accepted; 2049 are refused.
  const std::string exact = "Text=" + std::string(2048 - 5, 'x');
  // The second line shows that reading goes on at the right place after a line of the greatest
  // length.
  EXPECT_EQ(read(write("a.conf", exact + "\nNumber=9\n")), SUCCEED) << printed_;
  EXPECT_EQ(text->size(), 2043u);
  EXPECT_EQ(number, 9);
  EXPECT_EQ(read(write("b.conf", exact + "\r\n")), SUCCEED) << printed_;
  // The last line may lack a line end and has the same limit.
  EXPECT_EQ(read(write("c.conf", exact)), SUCCEED) << printed_;

  const std::string path = write("d.conf", "# one\n" + exact + "y\n");
  EXPECT_EQ(read(path), FAIL);
  EXPECT_TRUE(printed("line 2 exceeds 2048 byte length limit in config file \"" + path + "\"")) << printed_;
  EXPECT_EQ(read(write("e.conf", exact + "y")), FAIL);
}

TEST_F(ConfigReader, MandatoryParameters) {
  int required_number = 0;
  std::optional<std::string> required_text;
  // A table of its own, because a mandatory row in the shared table would make the other tests
  // fail.
  const std::vector<cfg_parameter> table{
      {"Need", &required_number, CFG_INT, CONF_MANDATORY, 0, 10},
      {"NeedText", &required_text, CFG_STRING, CONF_MANDATORY, 0, 0},
  };
  const std::string path = write("a.conf", "Need=3\n");
  testing::internal::CaptureStderr();
  // "Need" is present, so only "NeedText" is reported. The message names no line, as an absent
  // parameter has none.
  EXPECT_EQ(try_read_config_file(path.c_str(), table, CONF_FILE_REQUIRED, CONF_STRICT), FAIL);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "]: missing mandatory parameter \"NeedText\" in config file \"" + path + "\"\n"),
            std::string::npos);

  // A mandatory value may come from an included file.
  const std::string part = write("part.conf", "NeedText=x\n");
  // part.conf does not set "Need", yet the read succeeds: mandatory parameters have to be checked
  // over the top file and its includes together, not for each file.
  const std::string top = write("top.conf", "Need=3\nInclude=" + part + "\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(try_read_config_file(top.c_str(), table, CONF_FILE_REQUIRED, CONF_STRICT), SUCCEED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConfigReader, IncludeOfItselfStopsAfterTenLevels) {
  const std::string path = path_of("self.conf");
  // The "Line" entry comes before the include, so each level that is read adds one "x" before it
  // goes deeper. Ten levels leave ten entries, and the next include is refused, which fails the
  // whole read.
  write("self.conf", "Line=x\nInclude=" + path + "\n");
  EXPECT_EQ(read(path), FAIL);
  EXPECT_EQ(lines.size(), 10u);
  EXPECT_TRUE(printed("Recursion detected! Skipped processing of '" + path + "'.")) << printed_;
}

TEST_F(ConfigReader, IncludeOfDirectoryReadsFilesButNotSubfolders) {
  write("dir/a.conf", "Line=a\n");
  write("dir/b.txt", "Line=b\n");
  write("dir/sub/c.conf", "Line=c\n");
  const std::string top = write("top.conf", "Include=" + path_of("dir") + "\n");
  EXPECT_EQ(read(top), SUCCEED) << printed_;
  // A folder is listed in no fixed order, so the lines are sorted before they are compared.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));

  // The next read would add to the old lines and give four. It checks that a separator at the end
  // of the folder name changes nothing.
  lines.clear();
  const std::string slash = write("slash.conf", "Include=" + path_of("dir") +
                                                    static_cast<char>(fs::path::preferred_separator) + "\n");
  EXPECT_EQ(read(slash), SUCCEED) << printed_;
  EXPECT_EQ(lines.size(), 2u);
}

// The pattern has to match the whole name, so "c.conf.bak" stays out, while "B.CONF" matches in
// spite of its case. The folder "sub.conf" fits the pattern too, but only files are read. Sorting
// is by byte value, which puts "B" before "a".
TEST_F(ConfigReader, IncludeOfPatternMatchesIgnoringCase) {
  write("dir/a.conf", "Line=a\n");
  write("dir/B.CONF", "Line=B\n");
  write("dir/c.conf.bak", "Line=c\n");
  write("dir/d.txt", "Line=d\n");
  write("dir/sub.conf/e.conf", "Line=e\n");
  // The cast is needed because the separator is a wchar_t on Windows.
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::string top = write("top.conf", "Include=" + path_of("dir") + sep + "*.conf\n");
  EXPECT_EQ(read(top), SUCCEED) << printed_;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"B", "a"}));
}

TEST_F(ConfigReader, IncludeErrors) {
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  // Gives the first error case a real folder, so that it fails for the place of the pattern and
  // not for a missing folder.
  write("dir/a.conf", "Line=a\n");
  const std::string file = write("plain.conf", "Line=p\n");

  const std::string not_last = path_of("dir") + sep + "*" + sep + "x.conf";
  EXPECT_EQ(read(write("1.conf", "Include=" + not_last + "\n")), FAIL);
  EXPECT_TRUE(printed(not_last + ": glob pattern should be the last component of the path")) << printed_;

  EXPECT_EQ(read(write("2.conf", "Include=*.conf\n")), FAIL);
  EXPECT_TRUE(printed("*.conf: path should be absolute")) << printed_;

  // The part before the pattern is an existing file, which tells this error apart from that of a
  // path that does not exist.
  const std::string file_pattern = file + sep + "*.conf";
  EXPECT_EQ(read(write("3.conf", "Include=" + file + sep + "*.conf\n")), FAIL);
  EXPECT_TRUE(printed(file_pattern + ": base path is not a directory")) << printed_;

  const std::string missing = path_of("nothing");
  EXPECT_EQ(read(write("4.conf", "Include=" + missing + "\n")), FAIL);
  EXPECT_TRUE(printed_.find("]: " + missing + ": [2] ") != std::string::npos) << printed_;

  // An included file is required, and its errors name it and its own line.
  const std::string bad = write("bad.conf", "\nNumber=0\n");
  EXPECT_EQ(read(write("5.conf", "Include=" + bad + "\n")), FAIL);
  EXPECT_TRUE(printed("wrong value of \"Number\" in config file \"" + bad + "\", line 2")) << printed_;
}

// An include takes effect at the place where it stands, as if its lines were written there, and
// the last assignment wins. Since `text` still holds "included" from the first read, the "top" at
// the end has to come from the second one.
TEST_F(ConfigReader, IncludeOrderKeepsLastValue) {
  const std::string part = write("part.conf", "Text=included\n");
  EXPECT_EQ(read(write("a.conf", "Text=top\nInclude=" + part + "\n")), SUCCEED);
  EXPECT_EQ(text.value_or(""), "included");
  EXPECT_EQ(read(write("b.conf", "Include=" + part + "\nText=top\n")), SUCCEED);
  EXPECT_EQ(text.value_or(""), "top");
}

}  // namespace
