// Network interface items (traffic counters, the interface list and discovery) and
// the listening TCP port item, over a source that reads the system's tables. The
// handlers are written once; each platform supplies its source, and tests put a
// stand-in in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "trv/sysinfo.h"

// One interface as the system describes it. Newer systems keep 64-bit counters;
// older interface rows keep 32-bit counters that wrap at 2^32, and `counter_bits`
// says which kind the counters came from.
struct if_row {
  uint32_t index = 0;
  uint32_t type = 0;          // interface type number (6 Ethernet, 24 loopback, ...)
  uint32_t admin_status = 0;  // 0 disabled, 1 enabled
  std::string description;    // UTF-8
  int counter_bits = 64;

  uint64_t in_octets = 0;
  uint64_t in_ucast_pkts = 0;
  uint64_t in_nucast_pkts = 0;
  uint64_t in_discards = 0;
  uint64_t in_errors = 0;
  uint64_t in_unknown_protos = 0;
  uint64_t out_octets = 0;
  uint64_t out_ucast_pkts = 0;
  uint64_t out_nucast_pkts = 0;
  uint64_t out_discards = 0;
  uint64_t out_errors = 0;

  // A counter as the row's own kind of counter holds it.
  uint64_t counter(uint64_t raw) const {
    return counter_bits >= 64 ? raw : raw & ((uint64_t{1} << counter_bits) - 1);
  }
};

// One row of the IPv4 address table.
struct ipv4_address_row {
  uint32_t if_index = 0;
  std::string address;  // dotted form, such as "127.0.0.1"
};

// TCP connection states, numbered as the TCP table numbers them.
constexpr int TCP_STATE_CLOSED = 1;
constexpr int TCP_STATE_LISTEN = 2;

// One row of the TCP table.
struct tcp_row {
  int state = 0;
  uint16_t local_port = 0;  // host byte order
};

// The system's tables. Every call reads afresh and works on the caller's buffers,
// so one source serves all threads. On failure `error` holds the system's error text.
class net_if_source {
 public:
  virtual ~net_if_source() = default;
  virtual bool read_address_table(std::vector<ipv4_address_row>& rows, std::string& error) = 0;
  // The interface indexes of the interface table, in table order.
  virtual bool read_interface_table(std::vector<uint32_t>& indexes, std::string& error) = 0;
  virtual bool load_row(uint32_t index, if_row& row, std::string& error) = 0;
  // The rows of the interface table, in table order. A row that cannot be loaded (its
  // interface went away since the table was read) is left out and its error added to
  // `row_errors`. With `enough`, the reading may stop after the first row for which
  // it is true. By default the table and then one load per row; a system that can
  // give every row in one reading does so, and may read past `enough`.
  virtual bool read_rows(std::vector<if_row>& rows, std::vector<std::string>& row_errors, std::string& error,
                         const std::function<bool(const if_row&)>& enough = nullptr) {
    std::vector<uint32_t> indexes;
    if (!read_interface_table(indexes, error)) return false;
    for (const uint32_t index : indexes) {
      if_row row;
      std::string row_error;
      if (!load_row(index, row, row_error)) {
        row_errors.push_back(std::move(row_error));
        continue;
      }
      rows.push_back(std::move(row));
      if (enough && enough(rows.back())) break;
    }
    return true;
  }
  virtual bool read_tcp_table(std::vector<tcp_row>& rows, std::string& error) = 0;
  // The local ports of the listening TCP sockets (a port may repeat). By default the
  // listening rows of the TCP table; a system that can list only the listening
  // sockets, without walking every connection, does so.
  virtual bool read_listening_ports(std::vector<uint16_t>& ports, std::string& error) {
    std::vector<tcp_row> rows;
    if (!read_tcp_table(rows, error)) return false;
    for (const tcp_row& row : rows) {
      if (row.state == TCP_STATE_LISTEN) ports.push_back(row.local_port);
    }
    return true;
  }
};

// The system's own source (platform code).
net_if_source& system_net_if_source();
// Puts a stand-in in place of the system's source; nullptr restores it. For tests.
void use_net_if_source(net_if_source* source);

// Loads the row of the interface named by its full description or by one of its
// IPv4 addresses. SUCCEED or FAIL.
int find_if_row(const char* name, if_row& row);

int net_if_in(const item_request& request, item_result& result);
int net_if_out(const item_request& request, item_result& result);
int net_if_total(const item_request& request, item_result& result);
int net_if_discovery(const item_request& request, item_result& result);
int net_if_list(const item_request& request, item_result& result);
int net_tcp_listen(const item_request& request, item_result& result);
