// The Windows sources against the test's own calls: the IP helper's loopback row in
// both row kinds, and the disk space of drive C:.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "item_eval.h"
#include "trv/win32/ip_helper_source.h"
#include "trv/win32/optional_functions.h"

namespace {

using netfs_test::uint_of;

// Callers get 0 when no row matches, with a failure already recorded. The checks here do not stop
// the test, because ASSERT macros need a function that returns void.
uint32_t loopback_index(net_if_source& tables) {
  std::vector<ipv4_address_row> addresses;
  std::string error;
  EXPECT_TRUE(tables.read_address_table(addresses, error)) << error;
  for (const ipv4_address_row& row : addresses) {
    if (row.address == "127.0.0.1") return row.if_index;
  }
  ADD_FAILURE() << "no interface has 127.0.0.1";
  return 0;
}

TEST(WindowsSources, BothRowKindsDescribeTheLoopback) {
  std::printf("GetIfEntry2 %s\n", resolve_get_if_entry2() != nullptr ? "resolved" : "absent");
  const auto wide = make_ip_helper_source(true);
  const auto narrow = make_ip_helper_source(false);
  const uint32_t index = loopback_index(*narrow);

  if_row wide_row;
  if_row narrow_row;
  std::string error;
  ASSERT_TRUE(narrow->load_row(index, narrow_row, error)) << error;
  ASSERT_TRUE(wide->load_row(index, wide_row, error)) << error;
  EXPECT_EQ(32, narrow_row.counter_bits);
  // Asking for the wide kind is only a preference: where GetIfEntry2 cannot be resolved, the row
  // still loads, with 32-bit counters.
  EXPECT_EQ(resolve_get_if_entry2() != nullptr ? 64 : 32, wide_row.counter_bits);
  EXPECT_EQ(index, narrow_row.index);
  EXPECT_EQ(index, wide_row.index);
  EXPECT_EQ(wide_row.type, narrow_row.type);
  EXPECT_EQ(wide_row.description, narrow_row.description);
  EXPECT_FALSE(narrow_row.description.empty());
  EXPECT_LT(narrow_row.in_octets, uint64_t{1} << 32);
  std::printf("loopback: index %u type %u status %u description '%s'\n", index, wide_row.type,
              wide_row.admin_status, wide_row.description.c_str());

  // The description names the same interface as the address does.
  EXPECT_LE(uint_of("net.if.in[127.0.0.1]"), uint_of("net.if.in[" + wide_row.description + "]"));
}

TEST(WindowsSources, DriveCIsDiscoveredWithoutBackslash) {
  const std::string file_systems = netfs_test::string_of("vfs.fs.discovery");
  const std::vector<std::string> names = netfs_test::discovery_values(file_systems, "{#FSNAME}");
  const std::vector<std::string> drive_types = netfs_test::discovery_values(file_systems, "{#FSDRIVETYPE}");
  // The position found in the names is used in the drive types below, which relies on both lists
  // keeping the document's order. The ASSERT must come first: with no match the index would be one
  // past the end.
  const auto c = std::find(names.begin(), names.end(), "C:");
  ASSERT_NE(names.end(), c) << file_systems;
  EXPECT_EQ("fixed", drive_types[static_cast<size_t>(c - names.begin())]) << file_systems;
  for (const std::string& name : names) EXPECT_NE('\\', name.back()) << file_systems;
  std::printf("%s\n", file_systems.c_str());
}

TEST(WindowsSources, DriveCSizeIsTheSystems) {
  ULARGE_INTEGER free_to_caller;
  ULARGE_INTEGER total_to_caller;
  // The second value is the total available to the calling user, which a disk quota can make
  // smaller than the volume; the item is expected to report the same figure.
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &free_to_caller, &total_to_caller, nullptr));
  const uint64_t total = uint_of("vfs.fs.size[c:,total]");
  EXPECT_NE(0u, total);
  EXPECT_EQ(total_to_caller.QuadPart, total);
  // Without a mode the item gives the total, and a trailing backslash or a capital letter names
  // the same drive.
  EXPECT_EQ(total, uint_of("vfs.fs.size[C:\\]"));

  item_result pfree;
  item_result pused;
  ASSERT_EQ(SUCCEED, netfs_test::evaluate("vfs.fs.size[c:,pfree]", pfree));
  ASSERT_EQ(SUCCEED, netfs_test::evaluate("vfs.fs.size[c:,pused]", pused));
  // Free space can change between the two evaluations, so the sum is only near 100. The margin is
  // 0.01 percentage points, about 50 MB on a 500 GB drive.
  EXPECT_NEAR(100.0, pfree.double_value + pused.double_value, 0.01);
  netfs_test::check_case({"vfs.fs.size[q:\\no\\such\\folder]", "Cannot obtain filesystem information."});
}

}  // namespace
