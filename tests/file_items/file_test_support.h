// Shared pieces of the file item tests: running an item on parameters and
// describing its outcome in one comparable text, generated file contents, and the
// Timeout setting for the length of a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_items.h"

using file_item = file_item_handler;

// "u:<number>", "s:<string>" or "t:<text>" on success, "m:<message>" on failure.
std::string outcome(file_item item, const std::vector<std::string>& params,
                    const file_access& files = system_file_access());

// The outcome of each item that reads contents (contents, regexp, regmatch,
// md5sum, cksum) on the file, in that order.
std::vector<std::string> reader_outcomes(const std::string& path, const file_access& files = system_file_access());

// The path as the UTF-8 text an item parameter holds (Windows form on Windows).
std::string utf8_path(const std::filesystem::path& path);

std::filesystem::path path_from_utf8(const std::string& text);

// Sets the access and modification times of a file (seconds since the epoch).
void set_file_times(const std::filesystem::path& path, int64_t access, int64_t modify);

// n bytes of a fixed pattern that runs through every byte value.
std::string pattern_bytes(size_t n);

// Sets the Timeout setting while the object lives.
class timeout_setting {
 public:
  explicit timeout_setting(int seconds);
  ~timeout_setting();
  timeout_setting(const timeout_setting&) = delete;
  timeout_setting& operator=(const timeout_setting&) = delete;

 private:
  int saved_;
};

// Platform facts the portable tests compare with.
extern const char* const kDirectoryContentsOutcome;  // vfs.file.contents of a directory
extern const char* const kDirectoryMd5Outcome;       // vfs.file.md5sum of a directory
