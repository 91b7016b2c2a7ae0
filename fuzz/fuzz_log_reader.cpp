// The log file reader on arbitrary file contents and encodings. Input: the first
// byte picks the encoding, the second the expression, the third the start position
// and whether the contents are repeated past one read block (a large record or many
// lines); the rest is the file. Every value must lie within the file, positions only
// grow, and the position kept at the end never passes the file's size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "active/active_item.h"
#include "active/log_reader.h"
#include "trv/common.h"
#include "trv/log.h"

namespace {

std::string g_path;

void remove_file() { std::filesystem::remove(g_path); }

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = (std::filesystem::temp_directory_path() / ("fuzz_log_" + std::to_string(getpid()) + ".log")).string();
  atexit(remove_file);
  open_log(LOGTO_FILE, LEVEL_NONE, "/dev/null", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const char* const kEncodings[] = {"", "UTF-8", "UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE",
                                           "UTF-16", "ISO-8859-1", "CP1251", "NOT-AN-ENCODING"};
  static const char* const kPatterns[] = {"", "a", "^[0-9]+ ", "(x|y)z*$", "."};
  log_check_run run;
  run.flags = TRV_AI_LOG;
  run.encoding = kEncodings[data[0] % (sizeof(kEncodings) / sizeof(kEncodings[0]))];
  run.pattern = kPatterns[data[1] % (sizeof(kPatterns) / sizeof(kPatterns[0]))];
  run.output_template = (data[1] & 0x80) ? "\\0" : "";
  run.analyse_budget = 4000;
  run.send_budget = 1000;

  std::string contents(reinterpret_cast<const char*>(data + 3), size - 3);
  if ((data[2] & 0x80) && !contents.empty()) {
    const std::string piece = contents;
    while (contents.size() <= TRV_LOG_READ_SIZE + 1024) contents += piece;
  }
  {
    std::ofstream file(g_path, std::ios::binary | std::ios::trunc);
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  }
  const uint64_t file_size = contents.size();

  uint64_t last_value_position = 0;
  run.sink = [&](const char* value, uint64_t position, const int*) {
    check(value != nullptr);
    check(position <= file_size && position >= last_value_position);
    last_value_position = position;
    return SUCCEED;
  };

  log_position position;
  position.lastlogsize = (data[2] & 0x7f) < 0x40 ? 0 : (data[2] & 0x3f) % (file_size + 1);
  const uint64_t start = position.lastlogsize;
  std::string error;
  if (process_log(run, g_path.c_str(), position, nullptr, nullptr, error) == SUCCEED) {
    check(position.lastlogsize <= file_size && position.lastlogsize >= start);
  }
  return 0;
}
