// The interface tables of Windows: the IP helper's address, interface and TCP tables,
// and interface rows from GetIfEntry2 (64-bit counters) when the system has it, else
// from GetIfEntry (32-bit counters).
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "item_tables.h"
#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/net_if_items.h"
#include "trv/win32/ip_helper_source.h"
#include "trv/win32/optional_functions.h"
#include "trv/win32/wide_text.h"
#include "win32/windows_version.h"

namespace {

// Reads a table into `buffer`: first into a buffer of the initial size, then into a
// buffer of the size the call asks for when that was too small. A busy system's
// table can grow between two calls, so the second step is tried a few times, each
// time with a quarter more room than asked for.
template <class Call>
DWORD read_table(std::vector<unsigned char>& buffer, ULONG initial_size, Call call) {
  constexpr int kAttempts = 5;
  ULONG size = initial_size;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < kAttempts && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    if (attempt > 0 && size < (1u << 28)) size += size / 4;
    buffer.assign(size, 0);
    rc = call(buffer.data(), &size);
  }
  return rc;
}

std::string dotted(DWORD network_order_address) {
  const auto* b = reinterpret_cast<const unsigned char*>(&network_order_address);
  return trv_format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// The description bytes of an older interface row are in the OEM code page from
// Windows Vista on and in the ANSI code page before; chosen once per process.
std::string description_of(const MIB_IFROW& row) {
  // Vista is version 6.0 and XP 5.1, hence the test for a major above 5. An unknown version counts
  // as old and selects the ANSI code page.
  static const bool oem = [] {
    const std::optional<windows_version> version = get_windows_version();
    return version && version->major > 5;
  }();
  // The length comes from the row, so it is capped at the size of bDescr before any bytes are
  // copied.
  const DWORD length = row.dwDescrLen < MAXLEN_IFDESCR ? row.dwDescrLen : MAXLEN_IFDESCR;
  std::string bytes(reinterpret_cast<const char*>(row.bDescr), length);
  // The reported length may take in a terminating NUL or padding; the text ends at the first NUL.
  bytes.resize(strnlen(bytes.c_str(), bytes.size()));
  const std::wstring wide = oem ? trv_oemcp_to_wide(bytes.c_str()) : trv_acp_to_wide(bytes.c_str());
  return wide_to_utf8(wide.c_str());
}

// The description is UTF-16 here, so no code page has to be chosen as for MIB_IFROW.
void fill_from(const MIB_IF_ROW2& source, if_row& row) {
  row.index = source.InterfaceIndex;
  row.type = source.Type;
  row.admin_status = static_cast<uint32_t>(source.AdminStatus);
  row.description = wide_to_utf8(source.Description);
  row.counter_bits = 64;
  row.in_octets = source.InOctets;
  row.in_ucast_pkts = source.InUcastPkts;
  row.in_nucast_pkts = source.InNUcastPkts;
  row.in_discards = source.InDiscards;
  row.in_errors = source.InErrors;
  row.in_unknown_protos = source.InUnknownProtos;
  row.out_octets = source.OutOctets;
  row.out_ucast_pkts = source.OutUcastPkts;
  row.out_nucast_pkts = source.OutNUcastPkts;
  row.out_discards = source.OutDiscards;
  row.out_errors = source.OutErrors;
}

// These counters are DWORDs and start again from 0 after 4294967295. At 1 Gbit/s the octet
// counters do so in about 34 seconds, so counter_bits tells the reader of the row which width it
// got.
void fill_from(const MIB_IFROW& source, if_row& row) {
  row.index = source.dwIndex;
  row.type = source.dwType;
  row.admin_status = source.dwAdminStatus;
  row.description = description_of(source);
  row.counter_bits = 32;
  row.in_octets = source.dwInOctets;
  row.in_ucast_pkts = source.dwInUcastPkts;
  row.in_nucast_pkts = source.dwInNUcastPkts;
  row.in_discards = source.dwInDiscards;
  row.in_errors = source.dwInErrors;
  row.in_unknown_protos = source.dwInUnknownProtos;
  row.out_octets = source.dwOutOctets;
  row.out_ucast_pkts = source.dwOutUcastPkts;
  row.out_nucast_pkts = source.dwOutNUcastPkts;
  row.out_discards = source.dwOutDiscards;
  row.out_errors = source.dwOutErrors;
}

// The table methods append to the caller's vector and only after the call has succeeded; on
// failure they set `error` and leave the vector as it was.
class ip_helper_source final : public net_if_source {
 public:
  explicit ip_helper_source(bool allow_if_entry2) : allow_if_entry2_(allow_if_entry2) {}

  bool read_address_table(std::vector<ipv4_address_row>& rows, std::string& error) override {
    std::vector<unsigned char> buffer;
    // The 28 bytes are only a first guess, since read_table enlarges the buffer on demand. FALSE
    // asks for no sorting, so the order of rows is not to be relied on.
    const DWORD rc = read_table(buffer, 28, [](unsigned char* data, ULONG* size) {
      return GetIpAddrTable(reinterpret_cast<MIB_IPADDRTABLE*>(data), size, FALSE);
    });
    if (rc != NO_ERROR) {
      error = system_error_text(rc);
      return false;
    }
    // The table is a view into `buffer`, which must stay alive and unchanged until the loop has
    // copied the rows out.
    const auto* table = reinterpret_cast<const MIB_IPADDRTABLE*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      rows.push_back({table->table[i].dwIndex, dotted(table->table[i].dwAddr)});
    }
    return true;
  }

  bool read_interface_table(std::vector<uint32_t>& indexes, std::string& error) override {
    std::vector<unsigned char> buffer;
    const DWORD rc = read_table(buffer, 864, [](unsigned char* data, ULONG* size) {
      return GetIfTable(reinterpret_cast<MIB_IFTABLE*>(data), size, FALSE);
    });
    if (rc != NO_ERROR) {
      error = system_error_text(rc);
      return false;
    }
    const auto* table = reinterpret_cast<const MIB_IFTABLE*>(buffer.data());
    // Only the index is kept; load_row takes such an index and fetches the counters afresh.
    for (DWORD i = 0; i < table->dwNumEntries; ++i) indexes.push_back(table->table[i].dwIndex);
    return true;
  }

  bool load_row(uint32_t index, if_row& row, std::string& error) override {
    // A null pointer, from the flag or from a system without the function, leads to GetIfEntry
    // below. An error from GetIfEntry2 itself is returned and not retried with the older call.
    if (get_if_entry2_function get_if_entry2 = allow_if_entry2_ ? resolve_get_if_entry2() : nullptr) {
      MIB_IF_ROW2 wide{};
      // GetIfEntry2 looks at the LUID first and uses the index only when the LUID is zero.
      wide.InterfaceLuid.Value = 0;
      wide.InterfaceIndex = index;
      if (const DWORD rc = get_if_entry2(&wide); rc != NO_ERROR) {
        error = system_error_text(rc);
        return false;
      }
      fill_from(wide, row);
      return true;
    }
    MIB_IFROW narrow{};
    narrow.dwIndex = index;
    if (const DWORD rc = GetIfEntry(&narrow); rc != NO_ERROR) {
      error = system_error_text(rc);
      return false;
    }
    fill_from(narrow, row);
    return true;
  }

  bool read_tcp_table(std::vector<tcp_row>& rows, std::string& error) override {
    std::vector<unsigned char> buffer;
    // TRUE asks for a table sorted by local address and port, then by remote address and port.
    const DWORD rc = read_table(buffer, 24, [](unsigned char* data, ULONG* size) {
      return GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(data), size, TRUE);
    });
    if (rc != NO_ERROR) {
      error = system_error_text(rc);
      return false;
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      tcp_row row;
      row.state = static_cast<int>(table->table[i].dwState);
      // The port is in network order in the low 16 bits, and the upper bits may hold anything, so
      // the cast drops them before the swap. Port 80 arrives as 0x5000 on a little-endian machine.
      row.local_port = ntohs(static_cast<u_short>(table->table[i].dwLocalPort));
      rows.push_back(row);
    }
    return true;
  }

 private:
  // With false, load_row uses GetIfEntry even where the system has GetIfEntry2.
  const bool allow_if_entry2_;
};

}  // namespace

std::unique_ptr<net_if_source> make_ip_helper_source(bool allow_if_entry2) {
  return std::make_unique<ip_helper_source>(allow_if_entry2);
}

// Built on the first call and then shared by all callers. The object holds nothing but a constant
// flag, so calls leave no state behind in it.
net_if_source& system_net_if_source() {
  static const std::unique_ptr<net_if_source> source = make_ip_helper_source(true);
  return *source;
}

// The loopback interface is on every host.
const char kNetIfTestParam[] = "MS TCP Loopback interface,bytes";
