// The settings of the metrics endpoint, read and checked once at start-up and
// read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trv/settings.h"

// One address the endpoint listens on.
struct metrics_address {
  std::string ip;
  uint16_t port = 0;
};

// A MetricsItem line: the metric's name, the item key behind it and its help text.
struct metrics_item {
  std::string name;
  std::string key;
  std::string help;
};

struct metrics_config {
  std::vector<metrics_address> listen;  // empty: the endpoint is off
  std::string allowed_peers;            // comma-separated, as for Server
  bool default_set = true;
  std::vector<metrics_item> items;
  std::string tls_cert_file;  // both empty: plain HTTP
  std::string tls_key_file;
};

const metrics_config& trv_metrics_config();

// Reads and checks the metrics parameters into the record above; every problem is a
// critical log line, and FAIL when there was any.
int load_metrics_config(const agent_settings& settings, const std::vector<std::string>& item_lines);

// Whether `name` is a valid metric name: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool is_metric_name(const std::string& name);

// One IP:port element of MetricsListen ("[v6]:port" for IPv6); false when invalid.
bool parse_metrics_address(const std::string& element, metrics_address& address);

// Splits one MetricsItem line into its parts; false with the reason when it is invalid.
bool parse_metrics_item(const std::string& line, metrics_item& item, std::string& reason);
