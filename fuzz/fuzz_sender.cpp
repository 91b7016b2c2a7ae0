// The sender's input-line parser on arbitrary lines: no crash, no over-long field,
// and an accepted line always has a host and a key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// The parser lives in the program's folder; it has no dependencies of its own.
#include "../src/tarvos_sender/sender_line.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool with_timestamps = (data[0] & 1) != 0;
  const char* default_host = (data[0] & 2) != 0 ? "default" : nullptr;
  // The program strips the line end and stops at a zero byte; so does the line here.
  const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);

  parsed_line out;
  const line_error error = parse_input_line(line.c_str(), with_timestamps, default_host, out);
  if (error != line_error::none) {
    if (line_error_format(error)[0] == '\0') abort();
    return 0;
  }
  if (out.host.empty() || out.key.empty()) abort();
  if (out.host.size() > SENDER_HOST_KEY_MAX || out.key.size() > SENDER_HOST_KEY_MAX) abort();
  if (out.clock < 0) abort();
  if (out.value.size() > line.size()) abort();
  return 0;
}
