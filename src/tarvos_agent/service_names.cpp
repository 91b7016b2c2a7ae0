/*
 * Holds the service and event source names of this process and builds the command line for the
 * service manager.
 */
#include <string>

#include "service.h"
#include "trv/common.h"
#include "trv/log.h"

namespace {

std::string g_service_name = TRV_SERVICE_NAME;
std::string g_event_source_name = TRV_SERVICE_NAME;

// Cuts UTF-8 text to at most `size` bytes without splitting a character.
void cut_text(std::string& text, size_t size) {
  if (text.size() <= size) return;
  // The byte at end is the first to go. If it continues a character, end steps back to that
  // character's first byte: with a two-byte character at 62 and 63 and a size of 63, the text is
  // cut to 62.
  size_t end = size;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

const std::string& service_name() { return g_service_name; }

const std::string& event_source_name() { return g_event_source_name; }

std::string host_service_name(const std::string& hostname) {
  std::string name = trv_format("%s [%s]", TRV_SERVICE_NAME, hostname.c_str());
  // The fixed part before the host name takes 14 bytes, so a name over 48 bytes loses the closing
  // bracket.
  cut_text(name, MAX_SERVICE_NAME_LENGTH);
  return name;
}

void set_service_names_for_host(const std::string& hostname) {
  g_service_name = host_service_name(hostname);
  g_event_source_name = g_service_name;
  set_log_event_source(g_event_source_name.c_str());
}

std::string service_command_line(const std::string& program_path, const std::string& config_path, bool multiple) {
  if (config_path.empty()) return trv_format("\"%s\"", program_path.c_str());
  return trv_format("\"%s\" %s--config \"%s\"", program_path.c_str(), multiple ? "--multiple-agents " : "",
                    config_path.c_str());
}
