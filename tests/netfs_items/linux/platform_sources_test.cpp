// The Linux sources against the test's own reading of /proc/net/dev, /proc/self/mounts
// and statvfs, and the mount table reader against a written table.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/statvfs.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "item_eval.h"
#include "listening_port.h"
#include "trv/fs_items.h"
#include "trv/net_if_items.h"
#include "trv/linux/mount_table.h"

namespace {

using netfs_test::uint_of;

// Received bytes and packets, sent bytes of one interface, read here independently.
struct dev_counters {
  uint64_t rx_bytes = 0;
  uint64_t rx_packets = 0;
  uint64_t tx_bytes = 0;
};

dev_counters read_proc_net_dev(const std::string& name) {
  std::ifstream file("/proc/net/dev");
  std::string line;
  while (std::getline(file, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string interface = line.substr(0, colon);
    interface.erase(0, interface.find_first_not_of(' '));
    if (interface != name) continue;
    std::istringstream fields(line.substr(colon + 1));
    dev_counters counters;
    uint64_t skip = 0;
    fields >> counters.rx_bytes >> counters.rx_packets;
    for (int i = 0; i < 6; ++i) fields >> skip;
    fields >> counters.tx_bytes;
    return counters;
  }
  ADD_FAILURE() << "no " << name << " in /proc/net/dev";
  return {};
}

TEST(LinuxSources, LoopbackCountersAreTheKernels) {
  const dev_counters before = read_proc_net_dev("lo");
  const uint64_t in = uint_of("net.if.in[lo]");
  const uint64_t out = uint_of("net.if.out[lo,bytes]");
  const uint64_t packets = uint_of("net.if.in[lo,packets]");
  const uint64_t by_address = uint_of("net.if.in[127.0.0.1]");
  const dev_counters after = read_proc_net_dev("lo");

  EXPECT_LE(before.rx_bytes, in);
  EXPECT_LE(in, by_address);
  EXPECT_LE(by_address, after.rx_bytes);
  EXPECT_LE(before.tx_bytes, out);
  EXPECT_LE(out, after.tx_bytes);
  EXPECT_LE(before.rx_packets, packets);
  EXPECT_LE(packets, after.rx_packets);
}

// The rows read all at once are the rows loaded one by one: same interfaces in the
// same order, same names, types and states, counters that only grew in between.
TEST(LinuxSources, AllRowsAtOnceAreTheRowsLoadedOneByOne) {
  net_if_source& source = system_net_if_source();
  std::vector<if_row> rows;
  std::vector<std::string> row_errors;
  std::string error;
  ASSERT_TRUE(source.read_rows(rows, row_errors, error)) << error;
  std::vector<uint32_t> indexes;
  ASSERT_TRUE(source.read_interface_table(indexes, error)) << error;
  ASSERT_EQ(indexes.size(), rows.size());
  ASSERT_FALSE(rows.empty());
  for (size_t i = 0; i < rows.size(); ++i) {
    if_row one;
    ASSERT_TRUE(source.load_row(indexes[i], one, error)) << error;
    EXPECT_EQ(one.index, rows[i].index);
    EXPECT_EQ(one.description, rows[i].description);
    EXPECT_EQ(one.type, rows[i].type) << one.description;
    EXPECT_EQ(one.admin_status, rows[i].admin_status) << one.description;
    EXPECT_LE(rows[i].in_octets, one.in_octets) << one.description;
    EXPECT_LE(rows[i].out_octets, one.out_octets) << one.description;
    EXPECT_EQ(if_nametoindex(one.description.c_str()), one.index);
  }
}

// Every IPv4 address that getifaddrs lists is in the address table, at its interface.
TEST(LinuxSources, AddressTableHasEveryIpv4Address) {
  std::vector<ipv4_address_row> table;
  std::string error;
  ASSERT_TRUE(system_net_if_source().read_address_table(table, error)) << error;
  ifaddrs* list = nullptr;
  ASSERT_EQ(0, getifaddrs(&list));
  size_t expected = 0;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    ++expected;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, dotted, sizeof(dotted));
    const std::string name(entry->ifa_name);
    const uint32_t index = if_nametoindex(name.substr(0, name.find(':')).c_str());
    const bool found = std::any_of(table.begin(), table.end(), [&](const ipv4_address_row& row) {
      return row.address == dotted && row.if_index == index;
    });
    EXPECT_TRUE(found) << dotted << " of " << name;
  }
  freeifaddrs(list);
  EXPECT_EQ(expected, table.size());
}

TEST(LinuxSources, RootSizeIsStatvfs) {
  struct statvfs info;
  ASSERT_EQ(0, statvfs("/", &info));
  EXPECT_EQ(static_cast<uint64_t>(info.f_blocks) * info.f_frsize, uint_of("vfs.fs.size[/,total]"));
  EXPECT_EQ(uint_of("vfs.fs.size[/]"), uint_of("vfs.fs.size[/,total]"));
  EXPECT_LE(uint_of("vfs.fs.size[/,free]"), uint_of("vfs.fs.size[/,total]"));

  item_result pfree;
  item_result pused;
  ASSERT_EQ(SUCCEED, netfs_test::evaluate("vfs.fs.size[/,pfree]", pfree));
  ASSERT_EQ(SUCCEED, netfs_test::evaluate("vfs.fs.size[/,pused]", pused));
  EXPECT_NEAR(100.0, pfree.double_value + pused.double_value, 0.01);
  netfs_test::check_case({"vfs.fs.size[/no/such/mount/point]", "Cannot obtain filesystem information."});
}

TEST(LinuxSources, DiscoveryListsLoopbackAndRoot) {
  const std::vector<std::string> interfaces =
      netfs_test::discovery_values(netfs_test::string_of("net.if.discovery"), "{#IFNAME}");
  EXPECT_NE(interfaces.end(), std::find(interfaces.begin(), interfaces.end(), "lo"));

  const std::string file_systems = netfs_test::string_of("vfs.fs.discovery");
  const std::vector<std::string> names = netfs_test::discovery_values(file_systems, "{#FSNAME}");
  const std::vector<std::string> types = netfs_test::discovery_values(file_systems, "{#FSTYPE}");
  // The root is a mount point of its own except in a chroot that is not one (the
  // mounts above it are then outside the process's view): the discovery follows
  // the system's mount table.
  std::set<std::string> mount_points;
  {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string device, mount_point;
      if (fields >> device >> mount_point) mount_points.insert(mount_point);
    }
  }
  const bool root_is_mounted = mount_points.count("/") == 1;
  const auto root = std::find(names.begin(), names.end(), "/");
  EXPECT_EQ(root_is_mounted, root != names.end()) << file_systems;
  if (root != names.end()) {
    EXPECT_FALSE(types[static_cast<size_t>(root - names.begin())].empty());
  }
  // Each mount point once, however often something was mounted over it.
  EXPECT_EQ(mount_points.size(), names.size()) << file_systems;
  EXPECT_EQ(mount_points, std::set<std::string>(names.begin(), names.end())) << file_systems;
  const auto proc = std::find(names.begin(), names.end(), "/proc");
  if (proc != names.end()) {
    EXPECT_EQ("proc", types[static_cast<size_t>(proc - names.begin())]);
  }
}

// A written mount table: the mount points mounted over are listed once, where and as
// their last entry says; escaped mount points are decoded.
TEST(LinuxSources, MountTableListsEachMountPointOnceAsItsLastMount) {
  const std::string path = testing::TempDir() + "trv_mounts_" + std::to_string(getpid());
  {
    std::ofstream table(path);
    table << "/dev/sda1 / ext4 rw,relatime 0 0\n"
             "devpts /dev/pts devpts rw,nosuid 0 0\n"
             "tmpfs /dev/shm tmpfs rw,nosuid,nodev 0 0\n"
             "proc /proc proc rw,nosuid 0 0\n"
             "devpts /dev/pts devpts rw,nosuid,gid=5 0 0\n"
             "/dev/sdb1 /dev/shm ext4 rw 0 0\n"
             "server:/export /mnt/with\\040space nfs4 rw 0 0\n"
             "/dev/sda1 / xfs rw 0 0\n";
  }
  std::vector<fs_mount> mounts;
  ASSERT_EQ(fs_list_failure::none, read_mount_table(path.c_str(), mounts));
  std::remove(path.c_str());

  struct expected_mount {
    const char* root;
    const char* type;
    unsigned drive_type;
  };
  const expected_mount expected[] = {
      {"/proc", "proc", DRIVE_TYPE_UNKNOWN},
      {"/dev/pts", "devpts", DRIVE_TYPE_UNKNOWN},
      {"/dev/shm", "ext4", DRIVE_TYPE_FIXED},
      {"/mnt/with space", "nfs4", DRIVE_TYPE_REMOTE},
      {"/", "xfs", DRIVE_TYPE_FIXED},
  };
  ASSERT_EQ(std::size(expected), mounts.size());
  for (size_t i = 0; i < mounts.size(); ++i) {
    EXPECT_EQ(expected[i].root, mounts[i].root) << i;
    EXPECT_EQ(expected[i].type, mounts[i].type.value_or("")) << i;
    EXPECT_EQ(expected[i].drive_type, mounts[i].drive_type) << i;
  }

  std::vector<fs_mount> none;
  EXPECT_EQ(fs_list_failure::no_list, read_mount_table((path + ".missing").c_str(), none));
  EXPECT_TRUE(none.empty());
}

TEST(LinuxSources, ListShowsLoopback) {
  const std::string list = netfs_test::string_of("net.if.list");
  EXPECT_NE(std::string::npos, list.find("Software Loopback         enabled  127.0.0.1       lo\n")) << list;
}

// The listening ports as /proc/net/tcp and tcp6 show them (state 0A), read here.
std::set<uint16_t> proc_listening_ports() {
  std::set<uint16_t> ports;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A") ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// The kernel's socket diagnostics list the same listening ports as /proc/net/tcp:
// the port the test opens and closes shows in both, and every port the agent sees
// listening was also listening by /proc just before or just after.
TEST(LinuxSources, ListeningPortsAreThoseOfProcNetTcp) {
  trv_test::listening_port port;
  ASSERT_TRUE(port.open("127.0.0.1"));
  const std::set<uint16_t> before = proc_listening_ports();
  std::vector<uint16_t> seen;
  std::string error;
  ASSERT_TRUE(system_net_if_source().read_listening_ports(seen, error)) << error;
  const std::set<uint16_t> after = proc_listening_ports();
  EXPECT_NE(std::find(seen.begin(), seen.end(), port.port()), seen.end());
  for (const uint16_t listening : seen) {
    EXPECT_TRUE(before.count(listening) != 0 || after.count(listening) != 0) << listening;
  }
  EXPECT_EQ(1u, uint_of("net.tcp.listen[" + std::to_string(port.port()) + "]"));
  const uint16_t closed = port.port();
  port.close();
  EXPECT_EQ(0u, uint_of("net.tcp.listen[" + std::to_string(closed) + "]"));
}

TEST(LinuxSources, ListeningOnIpv6IsSeen) {
  trv_test::listening_port port;
  if (!port.open("::1")) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(1u, uint_of("net.tcp.listen[" + std::to_string(port.port()) + "]"));
}

}  // namespace
