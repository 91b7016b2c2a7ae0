// The ServerActive list: addresses of the servers that receive active checks.
#pragma once

#include <string>
#include <vector>

#include "trv/settings.h"

constexpr uint16_t DEFAULT_ACTIVE_PORT = 10051;

// Parses "host", "host:port", "[ipv6]", "[ipv6]:port" and bare IPv6 elements,
// comma-separated, into `servers`. A bad or repeated element prints its message
// and gives FAIL.
int parse_server_active(const std::string& list, std::vector<active_server>& servers);
