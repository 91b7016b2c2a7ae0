// The interface items and net.tcp.listen over a stand-in for the system's tables.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "item_eval.h"
#include "trv/item_pass.h"
#include "trv/net_if_items.h"

namespace {

using netfs_test::check_case;
using netfs_test::item_case;

constexpr uint64_t k2to32 = uint64_t{1} << 32;

// The counters are chosen so that each sum betrays its parts: packets in are 10 + 2 = 12 and out
// 20 + 6 = 26, dropped in is discards plus unknown protocols, 3 + 5 = 8, and dropped out is 7.
if_row loopback_row() {
  if_row row;
  row.index = 1;
  row.type = 24;
  row.admin_status = 1;
  row.description = "Software Loopback Interface 1";
  row.in_octets = 1000;
  row.in_ucast_pkts = 10;
  row.in_nucast_pkts = 2;
  row.in_discards = 3;
  row.in_errors = 4;
  row.in_unknown_protos = 5;
  row.out_octets = 2000;
  row.out_ucast_pkts = 20;
  row.out_nucast_pkts = 6;
  row.out_discards = 7;
  row.out_errors = 8;
  return row;
}

// An older row: its counters are 32 bits wide, so the system's count of
// 2^32 + 5 bytes reads as 5.
if_row ethernet_row() {
  if_row row;
  row.index = 7;
  row.type = 6;
  row.admin_status = 1;
  row.description = "Ethernet \"Fast\" Adapter";
  row.counter_bits = 32;
  row.in_octets = k2to32 + 5;
  // The largest value that fits in 32 bits, so it reads unchanged, whereas one more would read as
  // 0.
  row.out_octets = k2to32 - 1;
  // Together with the one packet below this makes 2^32, which shows that the sum is formed in 64
  // bits after each counter has been cut to 32.
  row.in_ucast_pkts = k2to32 - 1;
  row.in_nucast_pkts = 1;
  return row;
}

// Covers the disabled status, a row without any address, and a backslash that discovery has to
// escape.
if_row tunnel_row() {
  if_row row;
  row.index = 12;
  row.type = 131;
  row.admin_status = 0;
  row.description = "Teredo\\Tunneling Pseudo-Interface";
  return row;
}

// Neither the type nor the status has a name, so the list shows "unknown" for both; the long
// description must come out uncut.
if_row odd_row() {
  if_row row;
  row.index = 15;
  row.type = 999;
  row.admin_status = 2;
  row.description = "A very long interface description that goes on";
  return row;
}

class fake_tables : public net_if_source {
 public:
  fake_tables() {
    // Keyed by the row's own index, which is what load_row looks up.
    for (const if_row& row : {loopback_row(), ethernet_row(), tunnel_row(), odd_row()}) rows[row.index] = row;
    // Interface 9 is in the table but its row cannot be loaded.
    indexes = {1, 9, 7, 12, 15};
    addresses = {{7, "192.168.1.10"}, {1, "127.0.0.1"}, {9, "172.16.0.1"}, {7, "10.0.0.1"}, {3, "10.9.9.9"},
                 {15, "203.0.113.254"}};
    // Port 443 is present in another state, so it must not count as listening. 0 and 65535 are the
    // ends of the port range.
    tcp = {{TCP_STATE_LISTEN, 80}, {5, 443}, {TCP_STATE_LISTEN, 65535}, {TCP_STATE_LISTEN, 0}};
  }

  bool read_address_table(std::vector<ipv4_address_row>& out, std::string& error) override {
    // Counted before the failure is looked at, so failed readings are included in the totals the
    // tests expect.
    ++address_reads;
    if (fail_addresses) error = "[0x0000001F] address table unavailable";
    // Filled even on failure, so a caller has to go by the return value and not by whether rows
    // arrived.
    out = addresses;
    return !fail_addresses;
  }
  bool read_interface_table(std::vector<uint32_t>& out, std::string& error) override {
    ++interface_reads;
    if (fail_interfaces) error = "[0x0000001F] interface table unavailable";
    out = indexes;
    return !fail_interfaces;
  }
  // Not counted: the tests count readings of whole tables, not of single rows.
  bool load_row(uint32_t index, if_row& row, std::string& error) override {
    const auto found = rows.find(index);
    if (found == rows.end()) {
      error = "[0x00000490] element not found";
      return false;
    }
    row = found->second;
    return true;
  }
  // The net.tcp.listen items end up here, as the counts in tcp_reads confirm.
  bool read_tcp_table(std::vector<tcp_row>& out, std::string& error) override {
    ++tcp_reads;
    if (fail_tcp) error = "[0x00000032] not supported";
    out = tcp;
    return !fail_tcp;
  }

  std::map<uint32_t, if_row> rows;
  std::vector<uint32_t> indexes;
  std::vector<ipv4_address_row> addresses;
  std::vector<tcp_row> tcp;
  bool fail_addresses = false;
  bool fail_interfaces = false;
  bool fail_tcp = false;
  int address_reads = 0;
  int interface_reads = 0;
  int tcp_reads = 0;
};

// Puts a fresh stand-in in place for each test.
class NetIfItems : public ::testing::Test {
 protected:
  void SetUp() override { use_net_if_source(&tables); }
  void TearDown() override { use_net_if_source(nullptr); }
  fake_tables tables;
};

// Shared by the Traffic and Listen instantiations below, which differ just in their keys.
class NetIfKeys : public NetIfItems, public ::testing::WithParamInterface<item_case> {};

TEST_P(NetIfKeys, GiveValueOrMessage) { check_case(GetParam()); }

item_case uint_case(const char* key, uint64_t value) { return {key, nullptr, RESULT_UINT64, value}; }
item_case failing(const char* key, const char* message) { return {key, message}; }

// The traffic items give this one message both for an unknown name and for a table that cannot be
// read.
constexpr char kNoInterface[] = "Cannot obtain network interface information.";

// For the older row the total is 5 + (2^32 - 1) = 2^32 + 4: the received bytes wrap to 5 first,
// and the addition is then done in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Traffic, NetIfKeys,
    ::testing::Values(
        // Named by description or by an address, in every mode.
        uint_case("net.if.in[127.0.0.1]", 1000), uint_case("net.if.in[Software Loopback Interface 1]", 1000),
        uint_case("net.if.in[127.0.0.1,]", 1000), uint_case("net.if.in[127.0.0.1,bytes]", 1000),
        uint_case("net.if.out[127.0.0.1]", 2000), uint_case("net.if.total[127.0.0.1]", 3000),
        uint_case("net.if.in[127.0.0.1,packets]", 12), uint_case("net.if.out[127.0.0.1,packets]", 26),
        uint_case("net.if.total[127.0.0.1,packets]", 38), uint_case("net.if.in[127.0.0.1,errors]", 4),
        uint_case("net.if.out[127.0.0.1,errors]", 8), uint_case("net.if.total[127.0.0.1,errors]", 12),
        uint_case("net.if.in[127.0.0.1,dropped]", 8), uint_case("net.if.out[127.0.0.1,dropped]", 7),
        uint_case("net.if.total[127.0.0.1,dropped]", 15),
        // Older rows: each counter wraps at 2^32, sums of counters do not.
        uint_case("net.if.in[10.0.0.1]", 5), uint_case("net.if.in[192.168.1.10]", 5),
        uint_case("net.if.out[Ethernet \"Fast\" Adapter]", k2to32 - 1),
        uint_case("net.if.total[10.0.0.1]", k2to32 + 4), uint_case("net.if.in[10.0.0.1,packets]", k2to32),
        // Names must match exactly; rows that cannot be loaded are skipped.
        failing("net.if.in[software loopback interface 1]", kNoInterface),
        failing("net.if.in[Software Loopback Interface]", kNoInterface),
        failing("net.if.in[127.0.0.2]", kNoInterface), failing("net.if.in[172.16.0.1]", kNoInterface),
        failing("net.if.in[10.9.9.9]", kNoInterface),
        // Parameters.
        failing("net.if.in", "Invalid first parameter."), failing("net.if.out[]", "Invalid first parameter."),
        failing("net.if.total[,bytes]", "Invalid first parameter."),
        failing("net.if.in[127.0.0.1,bytes,x]", "Too many parameters."),
        failing("net.if.in[127.0.0.1,octets]", "Invalid second parameter."),
        failing("net.if.total[127.0.0.1,Bytes]", "Invalid second parameter."),
        // The interface is looked up before the mode is read.
        failing("net.if.in[nowhere,octets]", kNoInterface)));

// A port that is absent, or present in another state, is the value 0 and not a failure. Leading
// zeros are accepted, so 00080 is port 80, but a sign, a trailing space or letter, or a number
// above 65535 is refused.
INSTANTIATE_TEST_SUITE_P(
    Listen, NetIfKeys,
    ::testing::Values(uint_case("net.tcp.listen[80]", 1), uint_case("net.tcp.listen[443]", 0),
                      uint_case("net.tcp.listen[65535]", 1), uint_case("net.tcp.listen[8080]", 0),
                      uint_case("net.tcp.listen[0]", 1), uint_case("net.tcp.listen[00080]", 1),
                      failing("net.tcp.listen[65536]", "Invalid first parameter."),
                      failing("net.tcp.listen[-1]", "Invalid first parameter."),
                      failing("net.tcp.listen[+80]", "Invalid first parameter."),
                      failing("net.tcp.listen[\"80 \"]", "Invalid first parameter."),
                      failing("net.tcp.listen[80a]", "Invalid first parameter."),
                      failing("net.tcp.listen[]", "Invalid first parameter."),
                      failing("net.tcp.listen", "Invalid first parameter."),
                      failing("net.tcp.listen[80,1]", "Too many parameters.")));

TEST_F(NetIfItems, DroppedTotalIsInPlusOut) {
  for (const char* name : {"127.0.0.1", "10.0.0.1"}) {
    const std::string suffix = std::string("[") + name + ",dropped]";
    EXPECT_EQ(netfs_test::uint_of("net.if.in" + suffix) + netfs_test::uint_of("net.if.out" + suffix),
              netfs_test::uint_of("net.if.total" + suffix))
        << name;
  }
}

// Index 9 is in the table but missing from the document: a row that fails to load is skipped and
// does not fail the item.
TEST_F(NetIfItems, DiscoveryListsEveryLoadableRowEscaped) {
  check_case({"net.if.discovery", nullptr, RESULT_STRING, 0, 0,
              "{\"data\":[{\"{#IFNAME}\":\"Software Loopback Interface 1\"},"
              "{\"{#IFNAME}\":\"Ethernet \\\"Fast\\\" Adapter\"},"
              "{\"{#IFNAME}\":\"Teredo\\\\Tunneling Pseudo-Interface\"},"
              "{\"{#IFNAME}\":\"A very long interface description that goes on\"}]}"});
  // The rows stay in the map; emptying the index table is enough, as discovery goes by the
  // indexes. No pass is active, so the next evaluation reads the table again.
  tables.indexes.clear();
  check_case({"net.if.discovery", nullptr, RESULT_STRING, 0, 0, "{\"data\":[]}"});
}

// "Software Loopback" has 17 characters and gets 8 spaces to fill 25, then one more as separator.
// The " -" of a row without an address is not padded to the width of an address.
TEST_F(NetIfItems, ListAlignsColumns) {
  // Type in 25 columns, status in 8, the first IPv4 address in 15 or " -".
  check_case({"net.if.list", nullptr, RESULT_TEXT, 0, 0,
              "Software Loopback         enabled  127.0.0.1       Software Loopback Interface 1\n"
              "Ethernet                  enabled  192.168.1.10    Ethernet \"Fast\" Adapter\n"
              "Tunnel type encapsulation disabled - Teredo\\Tunneling Pseudo-Interface\n"
              "unknown                   unknown  203.0.113.254   A very long interface description that goes on\n"});
}

TEST_F(NetIfItems, ListNamesEveryType) {
  // The last two pairs are numbers without a name, one of them 0.
  const std::pair<uint32_t, const char*> kTypes[] = {
      {1, "Other"}, {6, "Ethernet"}, {9, "Token Ring"}, {23, "PPP"}, {24, "Software Loopback"}, {37, "ATM"},
      {71, "IEEE 802.11 Wireless"}, {131, "Tunnel type encapsulation"}, {144, "IEEE 1394 Firewire"},
      {0, "unknown"}, {53, "unknown"}};
  std::string expected;
  // Drops the sample rows from the listing; with the addresses cleared as well, each line has " -"
  // in the address column.
  tables.indexes.clear();
  tables.addresses.clear();
  for (const auto& [type, name] : kTypes) {
    if_row row = odd_row();
    // Starting at 100 keeps the new indexes distinct from one another and from the sample rows,
    // the highest of which is 15.
    row.index = 100 + type;
    row.type = type;
    row.admin_status = 1;
    row.description = name;
    tables.rows[row.index] = row;
    tables.indexes.push_back(row.index);
    // The longest name, "Tunnel type encapsulation", is exactly 25 characters and gets no padding.
    // A longer one would make the unsigned subtraction wrap round.
    expected += std::string(name) + std::string(25 - strlen(name), ' ') + " enabled  - " + name + "\n";
  }
  // The case holds a bare pointer into expected, which must stay unchanged until check_case
  // returns.
  check_case({"net.if.list", nullptr, RESULT_TEXT, 0, 0, expected.c_str()});
}

// No interfaces is a success with empty text, even though the address table still has entries.
TEST_F(NetIfItems, EmptyTablesGiveEmptyList) {
  tables.indexes.clear();
  check_case({"net.if.list", nullptr, RESULT_TEXT, 0, 0, ""});
}

TEST_F(NetIfItems, TableFailuresGiveTheirMessages) {
  tables.fail_addresses = true;
  // The traffic item drops the system's error text, while the list in the next check appends it to
  // its message.
  check_case({"net.if.in[127.0.0.1]", kNoInterface});
  check_case({"net.if.list", "Cannot obtain IP address information: [0x0000001F] address table unavailable"});
  // Discovery does not read addresses.
  EXPECT_NE(std::string::npos, netfs_test::string_of("net.if.discovery").find("Software Loopback"));

  // Cleared first, so that the messages below can come from the interface table alone.
  tables.fail_addresses = false;
  tables.fail_interfaces = true;
  check_case({"net.if.total[Software Loopback Interface 1]", kNoInterface});
  check_case({"net.if.list", "Cannot obtain network interface information: [0x0000001F] interface table unavailable"});
  // The same failure is worded differently by discovery than by the list.
  check_case({"net.if.discovery", "Cannot obtain system information: [0x0000001F] interface table unavailable"});

  tables.fail_tcp = true;
  // The interface table is still failing here, yet the message is that of the TCP table.
  check_case({"net.tcp.listen[80]", "Cannot obtain system information: [0x00000032] not supported"});
}

// The interface items of one pass read the tables once; outside a pass, and after
// a pass whose reading failed, every item reads them.
TEST_F(NetIfItems, ThePassesItemsShareOneReading) {
  {
    item_pass pass;
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(1000u, netfs_test::uint_of("net.if.in[127.0.0.1]"));
      // A name that is not found is also answered from the kept reading: 20 evaluations in the
      // loop, one reading.
      check_case({"net.if.in[192.0.2.1]", kNoInterface});
    }
    EXPECT_EQ(1, tables.address_reads);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1000u, netfs_test::uint_of("net.if.in[127.0.0.1]"));
  // One reading from the pass and one for each of the three items outside it.
  EXPECT_EQ(4, tables.address_reads);

  tables.fail_addresses = true;
  // Begins after the failure is switched on, and lasts to the end of the test, so both evaluations
  // below belong to the same pass.
  item_pass pass;
  check_case({"net.if.in[127.0.0.1]", kNoInterface});
  tables.fail_addresses = false;
  // Succeeds within that pass only because the failed reading was not kept and the table is read
  // again.
  EXPECT_EQ(1000u, netfs_test::uint_of("net.if.in[127.0.0.1]"));
}

// The discovery and the listening port items of a pass use its readings too.
TEST_F(NetIfItems, DiscoveryAndListeningPortsShareThePassesReadings) {
  const char* discovered =
      "{\"data\":[{\"{#IFNAME}\":\"Software Loopback Interface 1\"},"
      "{\"{#IFNAME}\":\"Ethernet \\\"Fast\\\" Adapter\"},"
      "{\"{#IFNAME}\":\"Teredo\\\\Tunneling Pseudo-Interface\"},"
      "{\"{#IFNAME}\":\"A very long interface description that goes on\"}]}";
  {
    item_pass pass;
    check_case({"net.if.discovery", nullptr, RESULT_STRING, 0, 0, discovered});
    EXPECT_EQ(1000u, netfs_test::uint_of("net.if.in[127.0.0.1]"));
    check_case({"net.if.discovery", nullptr, RESULT_STRING, 0, 0, discovered});
    // Two discoveries and a traffic item between them, from a single reading of the interface
    // table.
    EXPECT_EQ(1, tables.interface_reads);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(1u, netfs_test::uint_of("net.tcp.listen[80]"));
      EXPECT_EQ(0u, netfs_test::uint_of("net.tcp.listen[443]"));
    }
    // Ten evaluations for two different ports: what is shared is the table, not the answer for one
    // port.
    EXPECT_EQ(1, tables.tcp_reads);
  }
  EXPECT_EQ(1u, netfs_test::uint_of("net.tcp.listen[80]"));
  // One reading in the pass and one outside it.
  EXPECT_EQ(2, tables.tcp_reads);

  // A failed reading is not kept.
  item_pass pass;
  tables.fail_tcp = true;
  check_case({"net.tcp.listen[80]", "Cannot obtain system information: [0x00000032] not supported"});
  tables.fail_tcp = false;
  EXPECT_EQ(1u, netfs_test::uint_of("net.tcp.listen[80]"));
  // The two so far, the failed one, which is counted too, and the repeat that succeeds.
  EXPECT_EQ(4, tables.tcp_reads);
}

}  // namespace
