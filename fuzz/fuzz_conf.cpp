// The configuration reader on arbitrary file contents, and the Include value helpers on
// arbitrary text. Include lines are disarmed so that no input reaches outside the
// fuzzer's own folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "trv/conf.h"
#include "trv/encoding.h"

namespace {

std::string g_input_path;
std::filesystem::path g_folder;

void remove_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
}

void disarm_includes(std::string& text) {
  for (size_t at = text.find("Include"); at != std::string::npos; at = text.find("Include", at + 1)) text[at] = 'X';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = std::filesystem::temp_directory_path() / ("fuzz_conf_" + std::to_string(getpid()));
  std::filesystem::create_directories(g_folder);
  atexit(remove_folder);
  g_input_path = (g_folder / "input.conf").string();
  // Every refused input prints a line; silence the program's own error stream only
  // (the sanitizers and the fuzzer write to file descriptor 2 directly).
  stderr = fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  // The first line is also an Include value and a name/pattern pair.
  const std::string first_line = text.substr(0, std::min(text.find('\n'), size_t{4096}));
  std::string base;
  std::optional<std::string> pattern;
  if (split_glob(first_line, base, pattern) == 0 && pattern.has_value()) glob_matches(base, *pattern);
  const size_t half = first_line.size() / 2;
  glob_matches(first_line.substr(0, half), first_line.substr(half));
  uint64_t number = 0;
  text_to_uint64_suffixed(first_line.c_str(), "KMGTmhdw", &number);
  trv_utf8_valid(first_line.c_str());

  disarm_includes(text);
  {
    std::ofstream file(g_input_path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  int count = 1;
  int mandatory = 1;
  uint64_t big = 0;
  std::optional<std::string> single;
  std::optional<std::string> list;
  std::optional<std::string> required_text = std::string("set");
  std::vector<std::string> lines;
  const cfg_parameter table[] = {
      {"A", &count, CFG_INT, CONF_OPTIONAL, 1, 100},
      {"B", &big, CFG_UINT64, CONF_OPTIONAL, 0, 0},
      {"C", &single, CFG_STRING, CONF_OPTIONAL, 0, 0},
      {"D", &list, CFG_STRING_LIST, CONF_OPTIONAL, 0, 0},
      {"E", &lines, CFG_MULTI_STRING, CONF_OPTIONAL, 0, 0},
      {"F", &mandatory, CFG_INT, CONF_MANDATORY, 0, 0},
      {"G", &required_text, CFG_STRING, CONF_MANDATORY, 0, 0},
      {"A", &big, CFG_UINT64, CONF_OPTIONAL, 5, 50},  // a name may have several rows
  };
  const int strictness = size > 0 && (data[0] & 1) ? CONF_STRICT : CONF_LENIENT;
  try_read_config_file(g_input_path.c_str(), table, CONF_FILE_REQUIRED, strictness);
  return 0;
}
