// The items over the system's own tables, on whatever machine runs the tests: the
// loopback interface and a listening socket that the test opens itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "item_eval.h"
#include "listening_port.h"
#include "trv/comms.h"
#include "trv/settings.h"

namespace {

using netfs_test::uint_of;

// Sends `count` blocks of `size` bytes over a loopback TCP connection that nobody
// accepts: the system completes the connection and queues the data.
void send_over_loopback(int count, size_t size) {
  trv_test::listening_port port;
  ASSERT_TRUE(port.open("127.0.0.1"));
  trv_conn conn;
  // An ASSERT that fails here leaves only this helper; the calling test goes on to its second
  // readings.
  ASSERT_EQ(SUCCEED, trv_comms_connect(&conn, nullptr, "127.0.0.1", port.port(), 5, TRV_CONN_UNENCRYPTED, nullptr,
                                       nullptr))
      << trv_comms_error();
  const std::string payload(size, 'x');
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(SUCCEED, trv_comms_send(&conn, payload.data(), payload.size(), 0, 5)) << trv_comms_error();
  }
  trv_comms_close(&conn);
}

TEST(SystemSources, LoopbackTrafficGrowsByWhatTheTestSends) {
  constexpr int kCount = 32;
  constexpr size_t kSize = 1000;
  // The four readings must come before the test's own traffic: the checks look only at growth,
  // since the absolute counters depend on what the machine did earlier.
  const uint64_t in_before = uint_of("net.if.in[127.0.0.1]");
  const uint64_t out_before = uint_of("net.if.out[127.0.0.1]");
  const uint64_t total_before = uint_of("net.if.total[127.0.0.1]");
  const uint64_t packets_before = uint_of("net.if.in[127.0.0.1,packets]");
  send_over_loopback(kCount, kSize);
  const uint64_t in_after = uint_of("net.if.in[127.0.0.1]");
  const uint64_t out_after = uint_of("net.if.out[127.0.0.1]");
  const uint64_t total_after = uint_of("net.if.total[127.0.0.1]");
  const uint64_t packets_after = uint_of("net.if.in[127.0.0.1,packets]");

  // The payload is 32 * 1000 = 32000 bytes. Headers, acknowledgements and other programs on the
  // loopback add to it, so these are lower bounds and not exact values.
  EXPECT_GE(in_after - in_before, kCount * kSize);
  EXPECT_GE(out_after - out_before, kCount * kSize);
  // The loopback both sends and receives the payload, so the total grows by at least 64000.
  EXPECT_GE(total_after - total_before, 2 * kCount * kSize);
  // At least the handshake and one data segment.
  EXPECT_GE(packets_after - packets_before, 2u);
}

TEST(SystemSources, ListeningPortIsSeenUntilItCloses) {
  trv_test::listening_port port;
  ASSERT_TRUE(port.open("127.0.0.1"));
  // The key is built once, while the port is open, so the reading after the close asks about the
  // same number.
  const std::string key = "net.tcp.listen[" + std::to_string(port.port()) + "]";
  EXPECT_EQ(1u, uint_of(key)) << key;
  port.close();
  EXPECT_EQ(0u, uint_of(key)) << key;
}

TEST(SystemSources, UnknownInterfaceIsReported) {
  netfs_test::check_case({"net.if.in[no such interface]", "Cannot obtain network interface information."});
  // The address comes from a block reserved for documentation, so no interface is expected to have
  // it.
  netfs_test::check_case({"net.if.in[192.0.2.77]", "Cannot obtain network interface information."});
}

TEST(SystemSources, DiscoveryDocumentsParse) {
  const std::vector<std::string> interfaces =
      netfs_test::discovery_values(netfs_test::string_of("net.if.discovery"), "{#IFNAME}");
  EXPECT_FALSE(interfaces.empty());
  // Read once and parsed three times, so that names, types and drive types describe the same set
  // of file systems.
  const std::string file_systems = netfs_test::string_of("vfs.fs.discovery");
  const std::vector<std::string> names = netfs_test::discovery_values(file_systems, "{#FSNAME}");
  EXPECT_FALSE(names.empty());
  EXPECT_EQ(names.size(), netfs_test::discovery_values(file_systems, "{#FSTYPE}").size());
  for (const std::string& type : netfs_test::discovery_values(file_systems, "{#FSDRIVETYPE}")) {
    const char* const kNames[] = {"unknown", "norootdir", "removable", "fixed", "remote", "cdrom", "ramdisk"};
    // `type` is a std::string, so find compares text and not pointers; a word outside the list
    // gives the end iterator and fails.
    EXPECT_NE(std::end(kNames), std::find(std::begin(kNames), std::end(kNames), type)) << type;
  }
}

TEST(SystemSources, ListHasOneLinePerInterface) {
  const std::string list = netfs_test::string_of("net.if.list");
  const std::vector<std::string> interfaces =
      netfs_test::discovery_values(netfs_test::string_of("net.if.discovery"), "{#IFNAME}");
  // Counting newlines requires one after the last line too, and leaves no room for a heading: two
  // interfaces mean exactly two.
  EXPECT_EQ(interfaces.size(), static_cast<size_t>(std::count(list.begin(), list.end(), '\n'))) << list;
  // The loopback line carries its address in the third column.
  EXPECT_NE(std::string::npos, list.find(" 127.0.0.1       ")) << list;
}

}  // namespace
