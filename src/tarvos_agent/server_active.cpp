/*
 * Parses the list of active check servers, one element at a time, stopping at the first bad or
 * repeated one. Each element gets the default port first, which an explicit port then replaces.
 */
#include "server_active.h"

#include <string_view>

#include "trv/common.h"
#include "trv/ip_address.h"
#include "trv/port_text.h"

namespace {

bool parse_element(const std::string& element, active_server& server) {
  server.port = DEFAULT_ACTIVE_PORT;

  if (element.starts_with('[')) {
    const size_t close = element.find(']');
    if (close == std::string::npos) return false;
    server.host = element.substr(1, close - 1);
    if (is_ip6(server.host.c_str()) != SUCCEED) return false;
    const std::string_view rest = std::string_view(element).substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && trv_parse_port(rest.substr(1), server.port);
  }

  // Has to come before the search for a colon, which would cut "fe80::1" down to the host "fe80".
  // A bare IPv6 address takes the default port; another port needs brackets.
  if (is_ip6(element.c_str()) == SUCCEED) {
    server.host = element;
    return true;
  }

  const size_t colon = element.find(':');
  server.host = element.substr(0, colon);
  // An empty host could never be connected to; it is a mistake in the list.
  if (server.host.empty()) return false;
  if (colon == std::string::npos) return true;
  return trv_parse_port(std::string_view(element).substr(colon + 1), server.port);
}

}  // namespace

// The vector is not cleared first, so entries already in it count as earlier ones, and after FAIL
// it keeps the elements read before the bad one.
int parse_server_active(const std::string& list, std::vector<active_server>& servers) {
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    const std::string element = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);

    active_server server;
    if (!parse_element(element, server)) {
      trv_print_error("error parsing a \"ServerActive\" option: address \"%s\" is invalid", element.c_str());
      return FAIL;
    }
    for (const active_server& earlier : servers) {
      // Ports are compared after the default is filled in, so "a" and "a:10051" are the same
      // server.
      if (earlier.host == server.host && earlier.port == server.port) {
        trv_print_error("error parsing a \"ServerActive\" option: address \"%s\" specified more than once",
                        element.c_str());
        return FAIL;
      }
    }
    servers.push_back(std::move(server));

    if (comma == std::string::npos) return SUCCEED;
    start = comma + 1;
  }
}
