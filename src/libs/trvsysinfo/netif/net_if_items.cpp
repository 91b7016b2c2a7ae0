// Handlers of the network interface items and net.tcp.listen. Interfaces are named by
// their full description or by one of their IPv4 addresses; nothing is remembered
// between calls, every call reads the system's tables afresh, except that the items
// of one pass (see item_pass.h) share one reading of the interface tables.
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "item_tables.h"
#include "trv/common.h"
#include "trv/item_pass.h"
#include "trv/json.h"
#include "trv/log.h"
#include "trv/net_if_items.h"
#include "trv/port_text.h"

namespace {

// Null selects the system's source. The pointer is atomic because items may read it while another
// thread sets it; the object behind it is not owned here.
std::atomic<net_if_source*> g_stand_in{nullptr};

net_if_source& source() {
  net_if_source* stand_in = g_stand_in.load();
  return stand_in != nullptr ? *stand_in : system_net_if_source();
}

int fail(item_result& result, std::string message) {
  set_result_message(result, std::move(message));
  return SYSINFO_RET_FAIL;
}

enum class direction { in, out, total };

// The counter sum of one traffic mode; false for a mode that does not exist.
bool traffic(const if_row& row, direction dir, const char* mode, uint64_t& value) {
  // Every raw counter goes through row.counter() on its own, before any sum is formed, because the
  // conversion belongs to a single counter and not to a total.
  const auto c = [&row](uint64_t raw) { return row.counter(raw); };
  uint64_t in = 0;
  uint64_t out = 0;
  // A missing mode and an empty one both mean bytes.
  if (mode == nullptr || *mode == '\0' || strcmp(mode, "bytes") == 0) {
    in = c(row.in_octets);
    out = c(row.out_octets);
  } else if (strcmp(mode, "packets") == 0) {
    in = c(row.in_ucast_pkts) + c(row.in_nucast_pkts);
    out = c(row.out_ucast_pkts) + c(row.out_nucast_pkts);
  } else if (strcmp(mode, "errors") == 0) {
    in = c(row.in_errors);
    out = c(row.out_errors);
  } else if (strcmp(mode, "dropped") == 0) {
    in = c(row.in_discards) + c(row.in_unknown_protos);
    out = c(row.out_discards);
  } else {
    // value is left untouched here, so the caller must not use it after false.
    return false;
  }
  // With 1000 octets in and 500 out, the three directions give 1000, 500 and 1500. The sum is
  // unsigned 64-bit and would wrap without an error.
  value = dir == direction::in ? in : dir == direction::out ? out : in + out;
  return true;
}

// Shared body of the three traffic items. The mode is checked only once the interface has been
// found, so a request with both an unknown interface and a bad mode reports the interface.
int net_if_traffic(const item_request& request, item_result& result, direction dir) {
  if (request.nparam() > 2) return fail(result, "Too many parameters.");
  const char* name = request.param(0);
  if (name == nullptr || *name == '\0') return fail(result, "Invalid first parameter.");

  if_row row;
  if (find_if_row(name, row) != SUCCEED) return fail(result, "Cannot obtain network interface information.");

  uint64_t value = 0;
  if (!traffic(row, dir, request.param(1), value)) return fail(result, "Invalid second parameter.");
  set_result_uint64(result, value);
  return SYSINFO_RET_OK;
}

// Type 1 is a known type named "Other"; a number without a case here gives "unknown" instead.
const char* if_type_name(uint32_t type) {
  switch (type) {
    case 1: return "Other";
    case 6: return "Ethernet";
    case 9: return "Token Ring";
    case 23: return "PPP";
    case 24: return "Software Loopback";
    case 37: return "ATM";
    case 71: return "IEEE 802.11 Wireless";
    case 131: return "Tunnel type encapsulation";
    case 144: return "IEEE 1394 Firewire";
    default: return "unknown";
  }
}

const char* admin_status_name(uint32_t status) {
  switch (status) {
    case 0: return "disabled";
    case 1: return "enabled";
    default: return "unknown";
  }
}

// The caller picks the level: the lookup and the discovery log a lost row as debug, the list logs
// it as an error.
void log_row_failure(int level, const std::string& error) {
  write_log(level, "trv_ifrow_call_get_if_entry failed with error: %s", error.c_str());
}

}  // namespace

void use_net_if_source(net_if_source* stand_in) { g_stand_in.store(stand_in); }

namespace {

// The interface tables as one item read them: the IPv4 addresses and the rows of the
// interfaces whose rows could be loaded, in table order.
struct if_tables {
  // Remembers which source filled the tables, so that a pass does not serve rows of one source
  // after another has been put in its place.
  const net_if_source* source = nullptr;
  std::vector<ipv4_address_row> addresses;
  std::vector<if_row> rows;
};

// The description must match in full and in case. An address counts only when its row carries the
// candidate's index, so the address table has to be read before rows are compared.
bool names_interface(const if_row& candidate, const std::vector<ipv4_address_row>& addresses, const char* name) {
  if (candidate.description == name) return true;
  for (const ipv4_address_row& address : addresses) {
    if (address.if_index == candidate.index && address.address == name) return true;
  }
  return false;
}

// Reads the tables; with `name`, may stop at the row it names (which is then the last).
bool read_if_tables(net_if_source& source, const char* name, if_tables& tables) {
  std::string error;
  tables.source = &source;
  if (!source.read_address_table(tables.addresses, error)) {
    write_log(LEVEL_DEBUG, "GetIpAddrTable failed with error: %s", error.c_str());
    return false;
  }
  std::vector<std::string> row_errors;
  std::function<bool(const if_row&)> named;
  if (name != nullptr) {
    named = [&tables, name](const if_row& row) { return names_interface(row, tables.addresses, name); };
  }
  const bool read = source.read_rows(tables.rows, row_errors, error, named);
  for (const std::string& row_error : row_errors) log_row_failure(LEVEL_DEBUG, row_error);
  if (!read) {
    write_log(LEVEL_DEBUG, "GetIfTable failed with error: %s", error.c_str());
    return false;
  }
  return true;
}

// The pass's reading of the tables, made by its first interface item.
std::shared_ptr<const if_tables> pass_if_tables(net_if_source& source, item_pass& pass) {
  // Only the address of this variable matters: it is a key that no other object shares, so the
  // cast below can rely on finding if_tables under it.
  static const char slot = 0;
  auto kept = std::static_pointer_cast<const if_tables>(pass.kept(&slot));
  // A first call finds null, and a changed source fails the comparison; both fall through to a new
  // reading, which replaces whatever the slot held.
  if (kept && kept->source == &source) return kept;
  auto fresh = std::make_shared<if_tables>();
  // A failed reading is not kept, so the next interface item of the pass tries again.
  if (!read_if_tables(source, nullptr, *fresh)) return nullptr;
  pass.keep(&slot, fresh);
  return fresh;
}

}  // namespace

int find_if_row(const char* name, if_row& row) {
  net_if_source& interfaces = source();
  std::shared_ptr<const if_tables> tables;
  // Inside a pass all rows are read, because later items may name other interfaces. Without one
  // the tables serve this call alone, and reading stops at the named row.
  if (item_pass* pass = item_pass::current()) {
    tables = pass_if_tables(interfaces, *pass);
  } else if (auto own = std::make_shared<if_tables>(); read_if_tables(interfaces, name, *own)) {
    tables = std::move(own);
  }
  if (!tables) return FAIL;
  // Both ways of reading keep table order, so if two rows answer to the name, the first one wins
  // either way.
  for (const if_row& candidate : tables->rows) {
    if (names_interface(candidate, tables->addresses, name)) {
      // Copied out because the tables may be shared with other items, or be released when this
      // function returns.
      row = candidate;
      return SUCCEED;
    }
  }
  return FAIL;
}

int net_if_in(const item_request& request, item_result& result) {
  return net_if_traffic(request, result, direction::in);
}

int net_if_out(const item_request& request, item_result& result) {
  return net_if_traffic(request, result, direction::out);
}

int net_if_total(const item_request& request, item_result& result) {
  return net_if_traffic(request, result, direction::total);
}

int net_if_discovery(const item_request&, item_result& result) {
  // Within a pass the discovery lists the rows its interface items read.
  std::shared_ptr<const if_tables> kept;
  if (item_pass* pass = item_pass::current()) kept = pass_if_tables(source(), *pass);
  std::vector<if_row> own_rows;
  if (!kept) {
    std::string error;
    std::vector<std::string> row_errors;
    const bool read = source().read_rows(own_rows, row_errors, error);
    for (const std::string& row_error : row_errors) log_row_failure(LEVEL_DEBUG, row_error);
    if (!read) {
      write_log(LEVEL_DEBUG, "GetIfTable failed with error: %s", error.c_str());
      return fail(result, trv_format("Cannot obtain system information: %s", error.c_str()));
    }
  }

  trv_json_doc doc;
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  trv_json_open_array(doc, "data");
  for (const if_row& row : kept ? kept->rows : own_rows) {
    trv_json_open_object(doc, nullptr);
    trv_json_put_string(doc, "{#IFNAME}", row.description.c_str(), TRV_JSON_STRING);
    trv_json_end(doc);
  }
  trv_json_end(doc);
  set_result_string(result, doc.text);
  trv_json_release(doc);
  return SYSINFO_RET_OK;
}

int net_if_list(const item_request&, item_result& result) {
  net_if_source& tables = source();
  std::string error;
  std::vector<ipv4_address_row> addresses;
  if (!tables.read_address_table(addresses, error)) {
    write_log(LEVEL_DEBUG, "GetIpAddrTable failed with error: %s", error.c_str());
    return fail(result, trv_format("Cannot obtain IP address information: %s", error.c_str()));
  }
  std::vector<if_row> rows;
  std::vector<std::string> row_errors;
  const bool read = tables.read_rows(rows, row_errors, error);
  for (const std::string& row_error : row_errors) log_row_failure(LEVEL_ERROR, row_error);
  if (!read) {
    write_log(LEVEL_DEBUG, "GetIfTable failed with error: %s", error.c_str());
    return fail(result, trv_format("Cannot obtain network interface information: %s", error.c_str()));
  }

  std::string text;
  text.reserve(512);
  for (const if_row& row : rows) {
    text += trv_format("%-25s", if_type_name(row.type));
    text += trv_format(" %-8s", admin_status_name(row.admin_status));
    const ipv4_address_row* address = nullptr;
    for (size_t i = 0; address == nullptr && i < addresses.size(); ++i) {
      if (addresses[i].if_index == row.index) address = &addresses[i];
    }
    text += address != nullptr ? trv_format(" %-15s", address->address.c_str()) : std::string(" -");
    text += trv_format(" %s\n", row.description.c_str());
  }
  set_result_text(result, std::move(text));
  return SYSINFO_RET_OK;
}

int net_tcp_listen(const item_request& request, item_result& result) {
  if (request.nparam() > 1) return fail(result, "Too many parameters.");
  const char* port_text = request.param(0);
  uint16_t port = 0;
  if (port_text == nullptr || !trv_parse_port(port_text, port)) return fail(result, "Invalid first parameter.");

  // The items of a pass share one reading of the listening sockets.
  static const char slot = 0;
  std::vector<uint16_t> ports;
  std::string error;
  if (!read_once_per_pass(&slot, ports, [&error](std::vector<uint16_t>& fresh) {
        return source().read_listening_ports(fresh, error);
      })) {
    write_log(LEVEL_DEBUG, "GetTcpTable failed with error: %s", error.c_str());
    return fail(result, trv_format("Cannot obtain system information: %s", error.c_str()));
  }
  uint64_t listening = 0;
  for (const uint16_t listening_port : ports) {
    if (listening_port == port) listening = 1;
  }
  set_result_uint64(result, listening);
  return SYSINFO_RET_OK;
}

namespace {

// kNetIfTestParam is defined in the platform's own source; the table needs only its address, which
// is a constant, so it can still be constexpr.
constexpr metric_row kNetIfMetrics[] = {
    {"net.tcp.listen", METRIC_HAS_PARAMS, net_tcp_listen, "80"},
    {"net.if.in", METRIC_HAS_PARAMS, net_if_in, kNetIfTestParam},
    {"net.if.out", METRIC_HAS_PARAMS, net_if_out, kNetIfTestParam},
    {"net.if.total", METRIC_HAS_PARAMS, net_if_total, kNetIfTestParam},
    {"net.if.discovery", 0, net_if_discovery, nullptr},
    {"net.if.list", 0, net_if_list, nullptr},
};

}  // namespace

// The span refers to the static table and stays valid for the whole run.
std::span<const metric_row> net_if_metrics() { return kNetIfMetrics; }
