/*
 * Checks loaded settings for missing, malformed and contradictory values before an agent relies on
 * them. The checks in validate_agent_config are independent: each one only sets a shared flag, so
 * one run reports several mistakes at once. Host names go through check_hostname, which instead
 * stops at its first problem and hands the reason back for the caller to log.
 */
#include "config_validation.h"

#include "trv/common.h"
#include "trv/ip_address.h"
#include "trv/log.h"

namespace {

// Explicit ASCII ranges keep the answer independent of the locale. Bytes of multi-byte UTF-8
// characters match none of them and are refused.
bool is_hostname_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
         c == '-' || c == '_';
}

// Characters, not bytes: continuation bytes do not start a character.
size_t utf8_character_count(const std::string& text) {
  size_t count = 0;
  for (char c : text) {
    // The top two bits of a continuation byte are 10. "é" is C3 A9: C3 masks to C0 and counts, A9
    // masks to 80 and does not, giving 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

int check_hostname(const std::string& name, std::string& error) {
  if (name.empty()) {
    error = "name is empty";
    return FAIL;
  }
  for (char c : name) {
    if (!is_hostname_char(c)) {
      error = trv_format("name contains invalid character '%c'", c);
      return FAIL;
    }
  }
  // The loop above let only ASCII through, so bytes equal characters here. A name of 128 passes,
  // 129 fails.
  if (name.size() > MAX_HOSTNAME_LENGTH) {
    error = trv_format("name is too long (max %d characters)", static_cast<int>(MAX_HOSTNAME_LENGTH));
    return FAIL;
  }
  return SUCCEED;
}

int validate_agent_config(const agent_settings& settings, bool console_allowed) {
  bool failed = false;

  // Server may be missing only when StartAgents is 0; the later check then requires at least one
  // active server.
  if (!settings.server.has_value() && settings.start_agents != 0) {
    write_log(LEVEL_CRITICAL, "StartAgents is not 0, parameter Server must be defined");
    failed = true;
  }

  if (!settings.hostname.has_value()) {
    write_log(LEVEL_CRITICAL, "\"Hostname\" configuration parameter is not defined");
    failed = true;
  } else if (std::string reason; check_hostname(*settings.hostname, reason) != SUCCEED) {
    write_log(LEVEL_CRITICAL, "invalid \"Hostname\" configuration parameter: '%s': %s", settings.hostname->c_str(),
              reason.c_str());
    failed = true;
  }

  if (settings.host_metadata.has_value() &&
      utf8_character_count(*settings.host_metadata) > MAX_HOST_METADATA_CHARACTERS) {
    write_log(LEVEL_CRITICAL, "the value of \"HostMetadata\" configuration parameter cannot be longer than %d characters",
              static_cast<int>(MAX_HOST_METADATA_CHARACTERS));
    failed = true;
  }

  if (settings.active_servers.empty() && settings.start_agents == 0) {
    write_log(LEVEL_CRITICAL, "either active or passive checks must be enabled");
    failed = true;
  }

  if (settings.source_ip.has_value() && is_ip_address(settings.source_ip->c_str()) != SUCCEED) {
    write_log(LEVEL_CRITICAL, "invalid \"SourceIP\" configuration parameter: '%s'", settings.source_ip->c_str());
    failed = true;
  }

  // A file name that is present but empty is refused like a missing one.
  if (settings.enable_persistent_buffer == 1 &&
      (!settings.persistent_buffer_file.has_value() || settings.persistent_buffer_file->empty())) {
    write_log(LEVEL_CRITICAL,
              "\"PersistentBufferFile\" configuration parameter must be defined when \"EnablePersistentBuffer\" is 1");
    failed = true;
  }

  // An unset option is passed as a null pointer, which keeps it distinct from one set to an empty
  // string.
  if (check_log_type(settings.log_type_text ? settings.log_type_text->c_str() : nullptr,
                     settings.log_file ? settings.log_file->c_str() : nullptr, console_allowed) != SUCCEED) {
    failed = true;
  }

  return failed ? FAIL : SUCCEED;
}
