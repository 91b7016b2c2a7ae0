// TLS settings validation on arbitrary values, and the pre-shared key readers.
// Input: the first byte picks the program role and which directions the agent
// uses; then one line per setting, in the settings' order, where a line starting
// with '-' leaves that setting out. Whatever follows the tenth line is a key file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/tls.h"

namespace {

std::string g_key_path;

void check(bool condition) {
  if (!condition) std::abort();
}

void remove_key_file() { std::filesystem::remove(g_key_path); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_key_path = (std::filesystem::temp_directory_path() / ("fuzz_tls_psk_" + std::to_string(getpid()))).string();
  atexit(remove_key_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const unsigned kRoles[] = {PROGRAM_ROLE_AGENT, PROGRAM_ROLE_SENDER, PROGRAM_ROLE_GET};
  program_role = kRoles[data[0] % 3];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  trv_tls_settings settings;
  settings.has_active_servers = (data[0] & 0x10) != 0;
  settings.has_listeners = (data[0] & 0x20) != 0;
  size_t at = 0;
  for (int i = 0; i < TRV_TLS_SETTING_COUNT && at <= input.size(); ++i) {
    const size_t end = std::min(input.find('\n', at), input.size());
    const std::string line = input.substr(at, end - at);
    if (line.empty() || line[0] != '-') settings.values[i] = line;
    at = end + 1;
  }

  std::string error;
  if (trv_tls_validate_settings(settings, &error) == SUCCEED) {
    check(error.empty());
    check(settings.connect_attr == TRV_CONN_UNENCRYPTED || settings.connect_attr == TRV_CONN_TLS_PSK ||
          settings.connect_attr == TRV_CONN_TLS_CERT);
    check(settings.accept_attrs != 0 &&
          (settings.accept_attrs & ~(TRV_CONN_UNENCRYPTED | TRV_CONN_TLS_PSK | TRV_CONN_TLS_CERT)) == 0);
  } else {
    check(!error.empty());
  }

  const std::string rest = at < input.size() ? input.substr(at) : std::string();
  std::vector<unsigned char> bytes;
  if (trv_tls_hex_to_bytes(rest.c_str(), TRV_TLS_PSK_MAX_BYTES, &bytes)) check(bytes.size() <= TRV_TLS_PSK_MAX_BYTES);
  {
    std::ofstream file(g_key_path, std::ios::binary | std::ios::trunc);
    file.write(rest.data(), static_cast<std::streamsize>(rest.size()));
  }
  std::vector<unsigned char> key;
  std::string key_error;
  if (trv_tls_read_psk_file(g_key_path.c_str(), &key, &key_error) == SUCCEED) {
    check(!key.empty() && key.size() <= TRV_TLS_PSK_MAX_BYTES);
  } else {
    check(!key_error.empty());
  }
  return 0;
}
