// The sender's reading of the agent configuration file (-c) on arbitrary file
// contents. The first byte says which settings the command line already gave; the
// rest is the file. Include lines are disarmed so that no input reaches outside the
// fuzzer's own file. An address taken from the file is never empty.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// The reader lives in the program's folder; it needs only the shared libraries.
#include "../src/tarvos_sender/sender_config.cpp"

namespace {

std::string g_input_path;

void remove_input() { std::filesystem::remove(g_input_path); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_input_path = (std::filesystem::temp_directory_path() / ("fuzz_sender_" + std::to_string(getpid()))).string();
  atexit(remove_input);
  stderr = fopen("/dev/null", "w");  // every refused file prints a line
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t at = text.find("Include"); at != std::string::npos; at = text.find("Include", at + 1)) text[at] = 'X';
  {
    std::ofstream file(g_input_path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  sender_settings settings;
  settings.config_file = g_input_path;
  if (data[0] & 1) settings.server = "given";
  if (data[0] & 2) {
    settings.port = 10051;
    settings.port_given = true;
  }
  if (data[0] & 4) settings.host = "given-host";
  const std::optional<std::string> server_before = settings.server;

  if (try_apply_sender_config(settings) == SUCCEED) {
    if (server_before) {
      if (settings.server != server_before) std::abort();  // -z wins
    } else if (settings.server && settings.server->empty()) {
      std::abort();
    }
    if ((data[0] & 2) && settings.port != 10051) std::abort();
    if ((data[0] & 4) && settings.host != "given-host") std::abort();
  }

  // The address splitter on the first line as it stands.
  std::string host;
  uint16_t port = 0;
  const std::string first_line = text.substr(0, text.find('\n'));
  if (split_server_address(first_line, host, port) && host.empty()) std::abort();
  return 0;
}
