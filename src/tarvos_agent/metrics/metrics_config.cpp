// The metrics endpoint's parameters: listening addresses, allowed peers, the
// configured items and the optional certificate.
#include "metrics_config.h"

#include <set>
#include <string_view>

#include "agent_figures.h"
#include "default_set.h"
#include "trv/common.h"
#include "trv/ip_address.h"
#include "trv/item_key.h"
#include "trv/log.h"
#include "trv/port_text.h"

namespace {

// Only loopback peers may scrape unless the configuration says otherwise.
constexpr const char* kDefaultAllowedPeers = "127.0.0.1,::1";

// The single record behind both the read-only accessor and the loader. As a function-local static
// it is built on first use, so it does not depend on the order in which other files' globals are
// set up.
metrics_config& config_record() {
  static metrics_config config;
  return config;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty list gives one empty string. The
// loader relies on this to notice a stray comma, since it refuses an empty address or peer.
std::vector<std::string> split_commas(const std::string& list) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    parts.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

}  // namespace

const metrics_config& trv_metrics_config() { return config_record(); }

// Compares against ASCII ranges directly, so the result does not change with the locale.
bool is_metric_name(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    const bool digit = c >= '0' && c <= '9';
    // A digit is refused only in first place: "load1" passes, while "1load" fails at i = 0.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// The port is mandatory in both forms. The address may be partly filled when false is returned, so
// the caller must then discard it.
bool parse_metrics_address(const std::string& element, metrics_address& address) {
  std::string_view port_text;
  if (element.starts_with('[')) {
    const size_t close = element.find(']');
    // Comparing two characters also refuses text that ends at the bracket. In "[::1]:9100" close
    // is 4, so the address is the 3 characters from index 1 and the port starts at index 6.
    if (close == std::string::npos || element.compare(close, 2, "]:") != 0) return false;
    address.ip = element.substr(1, close - 1);
    // "::", every IPv6 address, has no digit for the address check to see.
    if (address.ip != "::" && is_ip6(address.ip.c_str()) != SUCCEED) return false;
    port_text = std::string_view(element).substr(close + 2);
  } else {
    const size_t colon = element.find(':');
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the last group.
    if (colon == std::string::npos || element.find(':', colon + 1) != std::string::npos) return false;
    address.ip = element.substr(0, colon);
    if (is_ip4(address.ip.c_str()) != SUCCEED) return false;
    port_text = std::string_view(element).substr(colon + 1);
  }
  // Port 0 is refused because binding to it would let the system pick a port that no scraper
  // knows.
  return trv_parse_port(port_text, address.port) && address.port != 0;
}

// For "load,system.cpu.load[all,avg1],Load, short" the name is "load", the key runs to its closing
// bracket and the help is "Load, short": commas after the key belong to the help text.
bool parse_metrics_item(const std::string& line, metrics_item& item, std::string& reason) {
  const size_t comma = line.find(',');
  if (comma == std::string::npos) {
    reason = "not comma-separated";
    return false;
  }
  item.name = line.substr(0, comma);
  if (!is_metric_name(item.name)) {
    reason = trv_format("invalid metric name \"%s\"", item.name.c_str());
    return false;
  }
  // The key may hold commas inside its brackets: its end is where its syntax ends.
  const char* key_start = line.c_str() + comma + 1;
  const char* cursor = key_start;
  // The scan moves the cursor past the key. Only the end of the line or a comma may follow, so
  // trailing characters are an error and not silently dropped.
  if (scan_item_key(&cursor) != SUCCEED || (*cursor != '\0' && *cursor != ',')) {
    // The position counts from 1 over the whole line, not from the start of the key.
    reason = trv_format("invalid item key at position %ld", static_cast<long>(cursor - line.c_str()) + 1);
    return false;
  }
  item.key.assign(key_start, cursor);
  item.help = *cursor == ',' ? std::string(cursor + 1) : std::string();
  return true;
}

// Goes on after a bad entry so that one start logs the problems of the whole configuration. After
// FAIL the record still holds whatever was accepted, so it must not be used.
int load_metrics_config(const agent_settings& settings, const std::vector<std::string>& item_lines) {
  metrics_config& config = config_record();
  // Starting again from the defaults keeps a repeated load from adding to the lists of the one
  // before.
  config = metrics_config{};
  bool failed = false;

  if (settings.metrics_listen.has_value() && !settings.metrics_listen->empty()) {
    for (const std::string& element : split_commas(*settings.metrics_listen)) {
      metrics_address address;
      if (!parse_metrics_address(element, address)) {
        write_log(LEVEL_CRITICAL, "invalid \"MetricsListen\" configuration parameter: address \"%s\" is invalid",
                  element.c_str());
        failed = true;
        continue;
      }
      for (const metrics_address& earlier : config.listen) {
        // The address texts are compared as written, without normalising them.
        if (earlier.ip == address.ip && earlier.port == address.port) {
          write_log(LEVEL_CRITICAL,
                    "invalid \"MetricsListen\" configuration parameter: address \"%s\" specified more than once",
                    element.c_str());
          failed = true;
        }
      }
      config.listen.push_back(address);
    }
  }

  // The default applies only when the parameter is absent. A value that is present but empty stays
  // empty and fails the check below as an empty entry.
  config.allowed_peers = settings.metrics_allowed_peers.value_or(kDefaultAllowedPeers);
  for (const std::string& peer : split_commas(config.allowed_peers)) {
    if (peer.empty()) {
      write_log(LEVEL_CRITICAL, "invalid \"MetricsAllowedPeers\" configuration parameter: empty entry in \"%s\"",
                config.allowed_peers.c_str());
      failed = true;
      break;
    }
  }
  config.default_set = settings.metrics_default_set != 0;

  // Names already taken. ITEM_UP_FAMILY is reserved in any case, the default set's names only
  // while that set is on, so switching it off frees them for configured items.
  std::set<std::string> names = {ITEM_UP_FAMILY};
  if (config.default_set) {
    for (const std::string& name : default_set_family_names()) names.insert(name);
  }
  for (const std::string& line : item_lines) {
    metrics_item item;
    std::string reason;
    if (!parse_metrics_item(line, item, reason)) {
      write_log(LEVEL_CRITICAL, "cannot add metrics item \"%s\": %s", line.c_str(), reason.c_str());
      failed = true;
    } else if (!names.insert(item.name).second) {
      write_log(LEVEL_CRITICAL, "cannot add metrics item \"%s\": metric name \"%s\" is already used", line.c_str(),
                item.name.c_str());
      failed = true;
    } else {
      // The set of names holds its own copy, so moving the item away does not disturb later
      // duplicate checks.
      config.items.push_back(std::move(item));
    }
  }

  config.tls_cert_file = settings.metrics_tls_cert_file.value_or("");
  config.tls_key_file = settings.metrics_tls_key_file.value_or("");
  // True when exactly one of the two is given; both or neither is accepted.
  if (config.tls_cert_file.empty() != config.tls_key_file.empty()) {
    write_log(LEVEL_CRITICAL, "parameters \"MetricsTLSCertFile\" and \"MetricsTLSKeyFile\" must be set together");
    failed = true;
  }
  return failed ? FAIL : SUCCEED;
}
