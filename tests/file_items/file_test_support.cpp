/*
 * Runs an item handler on a request built from plain parameters and puts its return code, message
 * or value into one prefixed text. A test can then compare success and failure alike with a single
 * string. The rest converts paths, generates file contents and changes the timeout for the length
 * of a scope.
 */
#include "file_test_support.h"

#include <string>

#include "trv/common.h"
#include "trv/settings.h"

std::string outcome(file_item item, const std::vector<std::string>& params, const file_access& files) {
  item_request request;
  request.key = "vfs.file";
  for (const std::string& param : params) request.add_param(param);
  item_result result;
  const int ret = item(request, result, files);
  if (ret != SYSINFO_RET_OK) return "m:" + (result_message(result) ? *result_message(result) : std::string("<none>"));
  if (result.kinds & RESULT_UINT64) return trv_format("u:%llu", static_cast<unsigned long long>(result.uint_value));
  if (result.kinds & RESULT_STRING) return "s:" + result.string_value;
  if (result.kinds & RESULT_TEXT) return "t:" + result.text_value;
  return "?:no value";
}

std::vector<std::string> reader_outcomes(const std::string& path, const file_access& files) {
  return {outcome(vfs_file_contents, {path}, files), outcome(vfs_file_regexp, {path, "a"}, files),
          outcome(vfs_file_regmatch, {path, "a"}, files), outcome(vfs_file_md5sum, {path}, files),
          outcome(vfs_file_cksum, {path}, files)};
}

std::string utf8_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string pattern_bytes(size_t n) {
  std::string bytes(n, '\0');
  // Seven is odd, so 256 bytes in a row within a block of 1024 take every value once. The shift
  // adds one per block, so blocks differ: byte 0 is 0, byte 1024 is 1.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + (i >> 10)) & 0xff);
  return bytes;
}

timeout_setting::timeout_setting(int seconds) : saved_(trv_settings().timeout) { trv_settings().timeout = seconds; }

// Nested objects must end in reverse order, since each puts back the value it found.
timeout_setting::~timeout_setting() { trv_settings().timeout = saved_; }
