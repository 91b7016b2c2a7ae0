// The file items over real files in a temporary folder: every parameter check and
// message in order, the result of each mode, and awkward files (a directory, an
// empty file, lines longer than the read buffer, UTF-16 text, invalid bytes).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "file_test_support.h"
#include "test_file.h"
#include "trv/common.h"
#include "trv/settings.h"
#include "trv/sysinfo.h"

namespace {

// UTF-16LE of ASCII text.
std::string utf16le(const std::string& ascii) {
  // Each character is followed by a zero high byte, so "key" becomes 6B 00 65 00 79 00. The
  // std::string carries its length, so the zeros do not end it.
  std::string bytes;
  for (const char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

// Four lines and 36 bytes (9 + 8 + 8 + 11) with mixed line ends. The cases count on these line
// numbers: alpha is 1, beta 2, foo bar 3, gamma 4. A line added or moved shifts the start and end
// lines they expect.
const std::string kLines = "alpha=1\r\nbeta=22\nfoo bar\ngamma=333\r\n";
const std::string kLongLine = std::string(100000, 'x') + "\nkey=5\n";

// The files every case may name, written once for the whole program.
class FileFolder {
 public:
  // Built on the first call, which comes from a running test. The case lists hold only
  // placeholders, so building them does not touch the disk.
  static FileFolder& get() {
    static FileFolder folder;
    return folder;
  }

  // Replaces "{name}" by the path of that file of the folder, "{dir}" by the folder.
  std::string expand(const std::string& param) const {
    // Must come before the general form, which would take "{dir}" for a file called dir.
    if (param == "{dir}") return utf8_path(dir_);
    // "{lines.txt}" has 11 characters, so substr(1, 9) gives "lines.txt". Regular expressions,
    // numbers and empty parameters lack the outer braces and pass unchanged. The file need not
    // exist: a name never written gives a path for the missing file cases.
    if (param.size() > 2 && param.front() == '{' && param.back() == '}') {
      return utf8_path(dir_ / param.substr(1, param.size() - 2));
    }
    return param;
  }

  const std::filesystem::path& dir() const { return dir_; }
  const temporary_folder& folder() const { return folder_; }

 private:
  FileFolder() {
    // The folder's path is taken from the first file written, so this line must run before
    // anything uses dir_.
    dir_ = folder_.write_file("lines.txt", kLines).parent_path();
    folder_.write_file("empty.txt", "");
    folder_.write_file("crlf.txt", "text\r\nmore\r\n\r\n");
    // Nothing but line ends: the contents item must trim this file down to an empty text, not
    // fail.
    folder_.write_file("only_ends.txt", "\r\n\n\r");
    // This file and the next stand on both sides of the contents limit: 65536 bytes are still
    // returned, 65537 are refused.
    folder_.write_file("exact64k.txt", std::string(65536, 'a'));
    folder_.write_file("over64k.txt", std::string(65537, 'a'));
    folder_.write_file("utf16.txt", utf16le("first line\r\nkey=42\r\n"));
    folder_.write_file("long_line.txt", kLongLine);
    // The bytes FF and FE never occur in UTF-8. Read as UTF-8, each becomes a replacement
    // character of its own (EF BF BD); read without an encoding they stay as they are.
    folder_.write_file("invalid_utf8.txt", "ok\xff\xfe!\n");
    // "a", a lone high surrogate, "b", LF and half a character at the end.
    folder_.write_file("invalid_utf16.txt", std::string("a\0\x00\xd8" "b\0\n\0z", 9));
  }

  temporary_folder folder_;
  std::filesystem::path dir_;
};

// One call of an item and the outcome it must give. The start of expected tells the kind of
// result: "m:" a message, "u:" an unsigned number, "s:" a string, "t:" the text of the contents
// item. The name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique within its list.
struct FileCase {
  const char* name;
  file_item item;
  std::vector<std::string> params;
  std::string expected;
};

// GoogleTest prints the parameter of a test through this; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const FileCase& c) { return out << c.name; }

// One test body serves two lists, instantiated below as Parameters and Values; the prefix keeps
// their test names apart.
class FileItem : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileItem, GivesValueOrMessage) {
  const FileCase& c = GetParam();
  std::vector<std::string> params;
  // Placeholders are resolved here, at run time, and in every position, so a parameter meant
  // literally must not be wrapped in braces.
  for (const std::string& param : c.params) params.push_back(FileFolder::get().expand(param));
  const std::string got = outcome(c.item, params);
  // Long values are compared by size first so that a failure stays readable.
  ASSERT_EQ(c.expected.size(), got.size()) << got.substr(0, 200);
  // Reached only when the sizes agree, as ASSERT_EQ leaves the test body on a difference.
  EXPECT_EQ(c.expected, got);
}

// In braces so that expand turns it into a path inside the folder, where the constructor writes no
// such file.
const std::string kMissing = "{missing.txt}";
// Must stay above the two constants that append it: strings at this level are built in the order
// of their definition. The same text and error number 2 are expected on every platform.
const std::string kNoFile = "No such file or directory";
const std::string kNoFileStatus = "m:Cannot obtain file information: [2] " + kNoFile;
const std::string kNoFileOpen = "m:Cannot open file: [2] " + kNoFile;
// The MD5 digest of no bytes at all, the same value as in the row of size 0 of FileDigest.
const std::string kEmptyMd5 = "s:d41d8cd98f00b204e9800998ecf8427e";

// Many rows break two rules at once to fix which is reported. An unknown time mode is judged after
// the status: "birth" gives the parameter message for an existing file but the status error for a
// missing one. The line limits of regexp are judged before the open, so 5 and 3 are refused even
// without a file. 4294967295 is the largest line number accepted: on a file of four lines it finds
// nothing and gives "s:", while 4294967296 is refused. The start and end message is worded
// differently for regexp and regmatch, so the two cannot share one constant.
std::vector<FileCase> parameter_cases() {
  return {
      // Too many parameters is checked before anything else.
      {"size_too_many", vfs_file_size, {"", "x"}, "m:Too many parameters."},
      {"size_no_file", vfs_file_size, {}, "m:Invalid first parameter."},
      {"size_empty_file_param", vfs_file_size, {""}, "m:Invalid first parameter."},
      {"time_too_many", vfs_file_time, {"{lines.txt}", "modify", "x"}, "m:Too many parameters."},
      {"time_no_file", vfs_file_time, {"", "modify"}, "m:Invalid first parameter."},
      {"time_birth", vfs_file_time, {"{lines.txt}", "birth"}, "m:Invalid second parameter."},
      {"time_birth_missing_file", vfs_file_time, {kMissing, "birth"}, kNoFileStatus},
      {"exists_too_many", vfs_file_exists, {"{lines.txt}", ""}, "m:Too many parameters."},
      {"exists_no_file", vfs_file_exists, {""}, "m:Invalid first parameter."},
      {"contents_too_many", vfs_file_contents, {"{lines.txt}", "", ""}, "m:Too many parameters."},
      {"contents_no_file", vfs_file_contents, {"", "UTF-8"}, "m:Invalid first parameter."},
      {"regexp_too_many", vfs_file_regexp, {"", "", "", "", "", "", ""}, "m:Too many parameters."},
      {"regexp_no_file", vfs_file_regexp, {"", "x"}, "m:Invalid first parameter."},
      {"regexp_no_regexp", vfs_file_regexp, {"{lines.txt}"}, "m:Invalid second parameter."},
      {"regexp_empty_regexp", vfs_file_regexp, {"{lines.txt}", ""}, "m:Invalid second parameter."},
      {"regexp_start_letters", vfs_file_regexp, {"{lines.txt}", "x", "", "a"}, "m:Invalid fourth parameter."},
      {"regexp_start_sign", vfs_file_regexp, {"{lines.txt}", "x", "", "+1"}, "m:Invalid fourth parameter."},
      {"regexp_start_negative", vfs_file_regexp, {"{lines.txt}", "x", "", "-1"}, "m:Invalid fourth parameter."},
      {"regexp_start_above_32_bits", vfs_file_regexp, {"{lines.txt}", "x", "", "4294967296"},
       "m:Invalid fourth parameter."},
      {"regexp_end_letters", vfs_file_regexp, {"{lines.txt}", "x", "", "1", "z"}, "m:Invalid fifth parameter."},
      {"regexp_end_above_32_bits", vfs_file_regexp, {"{lines.txt}", "x", "", "", "99999999999"},
       "m:Invalid fifth parameter."},
      {"regexp_start_after_end", vfs_file_regexp, {"{lines.txt}", "x", "", "5", "3"},
       "m:Start line parameter must not exceed end line."},
      // Parameters are checked before the file is opened.
      {"regexp_start_after_end_missing_file", vfs_file_regexp, {kMissing, "x", "", "5", "3"},
       "m:Start line parameter must not exceed end line."},
      {"regexp_start_at_32_bit_maximum", vfs_file_regexp, {"{lines.txt}", "alpha", "", "4294967295"}, "s:"},
      {"regmatch_too_many", vfs_file_regmatch, {"{lines.txt}", "x", "", "", "", ""}, "m:Too many parameters."},
      {"regmatch_no_file", vfs_file_regmatch, {"", "x"}, "m:Invalid first parameter."},
      {"regmatch_no_regexp", vfs_file_regmatch, {"{lines.txt}", ""}, "m:Invalid second parameter."},
      {"regmatch_start_letters", vfs_file_regmatch, {"{lines.txt}", "x", "", "1x"}, "m:Invalid fourth parameter."},
      {"regmatch_end_letters", vfs_file_regmatch, {"{lines.txt}", "x", "", "", "3 "}, "m:Invalid fifth parameter."},
      {"regmatch_start_after_end", vfs_file_regmatch, {"{lines.txt}", "x", "", "5", "3"},
       "m:Start line must not exceed end line."},
      {"md5sum_too_many", vfs_file_md5sum, {"{lines.txt}", ""}, "m:Too many parameters."},
      {"md5sum_no_file", vfs_file_md5sum, {""}, "m:Invalid first parameter."},
      {"cksum_too_many", vfs_file_cksum, {"{lines.txt}", ""}, "m:Too many parameters."},
      {"cksum_no_file", vfs_file_cksum, {}, "m:Invalid first parameter."},
  };
}

// The names come from the rows; GoogleTest refuses a list in which two are equal.
INSTANTIATE_TEST_SUITE_P(Parameters, FileItem, ::testing::ValuesIn(parameter_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<FileCase> value_cases() {
  return {
      {"size", vfs_file_size, {"{lines.txt}"}, "u:" + std::to_string(kLines.size())},
      {"size_empty", vfs_file_size, {"{empty.txt}"}, "u:0"},
      {"size_missing", vfs_file_size, {kMissing}, kNoFileStatus},
      {"time_missing", vfs_file_time, {kMissing}, kNoFileStatus},
      {"exists_file", vfs_file_exists, {"{lines.txt}"}, "u:1"},
      {"exists_empty_file", vfs_file_exists, {"{empty.txt}"}, "u:1"},
      {"exists_directory", vfs_file_exists, {"{dir}"}, "u:0"},
      {"exists_missing", vfs_file_exists, {kMissing}, "u:0"},
      {"contents", vfs_file_contents, {"{lines.txt}"}, "t:alpha=1\r\nbeta=22\nfoo bar\ngamma=333"},
      {"contents_crlf_crlf_trimmed", vfs_file_contents, {"{crlf.txt}"}, "t:text\r\nmore"},
      {"contents_only_line_ends", vfs_file_contents, {"{only_ends.txt}"}, "t:"},
      {"contents_empty", vfs_file_contents, {"{empty.txt}"}, "t:"},
      {"contents_65536_bytes", vfs_file_contents, {"{exact64k.txt}"}, "t:" + std::string(65536, 'a')},
      {"contents_65537_bytes", vfs_file_contents, {"{over64k.txt}"}, "m:File is too large for this check."},
      {"contents_long_line", vfs_file_contents, {"{long_line.txt}"}, "m:File is too large for this check."},
      {"contents_missing", vfs_file_contents, {kMissing}, kNoFileStatus},
      {"contents_directory", vfs_file_contents, {"{dir}"}, kDirectoryContentsOutcome},
      {"contents_utf16", vfs_file_contents, {"{utf16.txt}", "UTF-16LE"}, "t:first line\r\nkey=42"},
      {"contents_invalid_utf8", vfs_file_contents, {"{invalid_utf8.txt}", "UTF-8"},
       "t:ok\xef\xbf\xbd\xef\xbf\xbd!"},
      {"contents_invalid_bytes_without_encoding", vfs_file_contents, {"{invalid_utf8.txt}"}, "t:ok\xff\xfe!"},
      {"contents_invalid_utf16", vfs_file_contents, {"{invalid_utf16.txt}", "UTF-16LE"}, "t:a\xef\xbf\xbd" "b"},
      {"regexp_group_two", vfs_file_regexp, {"{lines.txt}", "([a-z]+)=([0-9]+)", "", "", "", "\\2"}, "s:1"},
      {"regexp_whole_line", vfs_file_regexp, {"{lines.txt}", "="}, "s:alpha=1"},
      {"regexp_from_start_line", vfs_file_regexp, {"{lines.txt}", "([a-z]+)=([0-9]+)", "", "2", "", "\\1:\\2"},
       "s:beta:22"},
      {"regexp_no_match", vfs_file_regexp, {"{lines.txt}", "delta"}, "s:"},
      {"regexp_no_match_before_end_line", vfs_file_regexp, {"{lines.txt}", "gamma", "", "", "3"}, "s:"},
      {"regexp_match_on_end_line", vfs_file_regexp, {"{lines.txt}", "gamma=(.*)", "", "4", "4", "\\1"}, "s:333"},
      {"regexp_missing", vfs_file_regexp, {kMissing, "x"}, kNoFileOpen},
      {"regexp_empty_file", vfs_file_regexp, {"{empty.txt}", "x"}, "s:"},
      {"regexp_utf16", vfs_file_regexp, {"{utf16.txt}", "key=([0-9]+)", "UTF-16LE", "", "", "\\1"}, "s:42"},
      {"regexp_line_after_long_line", vfs_file_regexp, {"{long_line.txt}", "key=(.*)", "", "", "", "\\1"}, "s:5"},
      // A line longer than the read buffer comes as several lines: 65536 bytes,
      // then the rest of it, then the line after it as line 3.
      {"regexp_long_line_first_part", vfs_file_regexp, {"{long_line.txt}", "^x+$", "", "", "1", "\\0"},
       "s:" + std::string(65536, 'x')},
      {"regexp_long_line_rest", vfs_file_regexp, {"{long_line.txt}", "^x+$", "", "2", "2", "\\0"},
       "s:" + std::string(100000 - 65536, 'x')},
      {"regmatch_line_2_only", vfs_file_regmatch, {"{lines.txt}", "beta", "", "2", "2"}, "u:1"},
      {"regmatch_line_2_only_not_line_1", vfs_file_regmatch, {"{lines.txt}", "alpha", "", "2", "2"}, "u:0"},
      {"regmatch_line_2_only_not_line_4", vfs_file_regmatch, {"{lines.txt}", "gamma", "", "2", "2"}, "u:0"},
      {"regmatch_any_line", vfs_file_regmatch, {"{lines.txt}", "^foo"}, "u:1"},
      {"regmatch_case_matters", vfs_file_regmatch, {"{lines.txt}", "FOO"}, "u:0"},
      {"regmatch_line_end_removed", vfs_file_regmatch, {"{lines.txt}", "=1$"}, "u:1"},
      {"regmatch_no_match", vfs_file_regmatch, {"{lines.txt}", "delta"}, "u:0"},
      {"regmatch_utf16_with_encoding", vfs_file_regmatch, {"{utf16.txt}", "^key=42$", "UTF-16LE"}, "u:1"},
      {"regmatch_utf16_without_encoding", vfs_file_regmatch, {"{utf16.txt}", "key=42"}, "u:0"},
      {"regmatch_line_after_long_line", vfs_file_regmatch, {"{long_line.txt}", "^key=5$", "", "3", "3"}, "u:1"},
      {"regmatch_missing", vfs_file_regmatch, {kMissing, "x"}, kNoFileOpen},
      {"md5sum_empty", vfs_file_md5sum, {"{empty.txt}"}, kEmptyMd5},
      {"md5sum_missing", vfs_file_md5sum, {kMissing}, kNoFileOpen},
      {"md5sum_directory", vfs_file_md5sum, {"{dir}"}, kDirectoryMd5Outcome},
      {"cksum_empty", vfs_file_cksum, {"{empty.txt}"}, "u:4294967295"},
      {"cksum_missing", vfs_file_cksum, {kMissing}, kNoFileOpen},
  };
}

INSTANTIATE_TEST_SUITE_P(Values, FileItem, ::testing::ValuesIn(value_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Digests compared with what md5sum and cksum print for the same bytes.
struct DigestCase {
  // Number of bytes taken from pattern_bytes; it also names the test, so no two rows may share a
  // size.
  size_t size;
  const char* md5;
  // Kept as decimal text because it is compared with the outcome after its "u:" prefix.
  const char* cksum;
};

class FileDigest : public ::testing::TestWithParam<DigestCase> {};

// The digests are fixed, so pattern_bytes must give the same bytes for a size on every run and
// platform; a change to it means new values in each row but the empty one.
TEST_P(FileDigest, EqualsTheUtilities) {
  const DigestCase& c = GetParam();
  // Every case writes into a folder of its own, apart from the shared files of FileFolder.
  const temporary_folder folder;
  const std::string path = utf8_path(folder.write_file("data.bin", pattern_bytes(c.size)));
  EXPECT_EQ(std::string("s:") + c.md5, outcome(vfs_file_md5sum, {path}));
  EXPECT_EQ(std::string("u:") + c.cksum, outcome(vfs_file_cksum, {path}));
}

// The sizes surround the block of 16384 bytes that md5sum reads: none, one byte, exactly one
// block, one byte into a second, and 610 full blocks with 5760 bytes left over. For no bytes the
// cksum value is the complement of a zero checksum, 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FileDigest,
    ::testing::Values(DigestCase{0, "d41d8cd98f00b204e9800998ecf8427e", "4294967295"},
                      DigestCase{1, "93b885adfe0da089cdf634904fd59f71", "4215202376"},
                      DigestCase{16384, "469c0b3e4f5b9079e16911f623b28039", "563172379"},
                      DigestCase{16385, "ac999deab1bde2a90460d35d331fa832", "101901707"},
                      DigestCase{10000000, "fb9ba593f3e785378c0c366a3dd2b3b8", "982707392"}),
    [](const auto& info) { return std::to_string(info.param.size) + "_bytes"; });

// The keys are in the common table and reach these handlers through evaluation.
TEST(FileItemRegistry, KeysEvaluateThroughTheRegistry) {
  // The keys can be looked up only once the table is built, so this precedes the loop and the
  // release follows it.
  build_metric_registry();
  const std::string lines = FileFolder::get().expand("{lines.txt}");
  // The paths stand in quotes so that a comma or bracket in them does not split the key. Empty
  // parameters keep their place: in the regexp key, the four commas before \2 make it the sixth
  // parameter, the output template, which picks 1 out of alpha=1. In the contents key, x is the
  // third parameter where two are allowed.
  struct {
    std::string key;
    std::string expected;
  } const cases[] = {
      {"vfs.file.size[\"" + lines + "\"]", "u:" + std::to_string(kLines.size())},
      {"vfs.file.exists[\"" + lines + "\"]", "u:1"},
      {"vfs.file.regexp[\"" + lines + "\",\"([a-z]+)=([0-9]+)\",,,,\\2]", "s:1"},
      {"vfs.file.regmatch[\"" + lines + "\",beta,,2,2]", "u:1"},
      {"vfs.file.contents[\"" + lines + "\",,x]", "m:Too many parameters."},
      {"vfs.file.time[\"" + lines + "\",birth]", "m:Invalid second parameter."},
      {"vfs.file.md5sum[\"" + FileFolder::get().expand("{empty.txt}") + "\"]", kEmptyMd5},
      {"vfs.file.cksum[\"" + FileFolder::get().expand("{empty.txt}") + "\"]", "u:4294967295"},
  };
  for (const auto& c : cases) {
    // A new result for each key, so that no value or kind is left from the one before.
    item_result result;
    const int ret = evaluate_item(c.key.c_str(), 0, result);
    std::string got;
    // The outcome is written in the form the other tests use. The message is read only after a
    // failure. On success kinds is a set of bits, so the unsigned one is tested with a mask, and
    // whatever is not unsigned is shown as "s:"; there is no "t:" here, unlike in the value cases.
    if (ret != SUCCEED) {
      got = "m:" + result.message;
    } else if (result.kinds & RESULT_UINT64) {
      got = "u:" + std::to_string(result.uint_value);
    } else {
      got = "s:" + *result_as_string(result);
    }
    // EXPECT and not ASSERT: a wrong key must neither hide the later ones nor skip the release of
    // the table.
    EXPECT_EQ(c.expected, got) << c.key;
  }
  free_metric_registry();
}

}  // namespace

namespace {

// The access and modification times differ, so an item that mixed them up would fail.
TEST(FileTime, GivesEachModeOfTheStatus) {
  const temporary_folder folder;
  const std::filesystem::path file = folder.write_file("times.txt", "t");
  // The access time comes first, then the modification time.
  set_file_times(file, 1000000000, 1200000000);
  const std::string path = utf8_path(file);
  // A missing mode and an empty one both mean the modification time.
  EXPECT_EQ("u:1200000000", outcome(vfs_file_time, {path}));
  EXPECT_EQ("u:1200000000", outcome(vfs_file_time, {path, ""}));
  EXPECT_EQ("u:1200000000", outcome(vfs_file_time, {path, "modify"}));
  EXPECT_EQ("u:1000000000", outcome(vfs_file_time, {path, "access"}));
  // The status change time (creation time on Windows) is not set by the test.
  const std::string change = outcome(vfs_file_time, {path, "change"});
  // Must stop the test when a message came back: std::stoull throws on text that does not begin
  // with a number.
  ASSERT_EQ("u:", change.substr(0, 2)) << change;
  // Only known to be set, so any value above zero will do.
  EXPECT_GT(std::stoull(change.substr(2)), 0ull);
  // Mode names are matched with their case, so a capital letter makes the mode unknown.
  EXPECT_EQ("m:Invalid second parameter.", outcome(vfs_file_time, {path, "Modify"}));
}

}  // namespace
