/*
 * Checks two ways to read a port: a strict one that refuses anything but digits up to 65535, and a
 * lenient one that takes what number it finds.
 */
#include <gtest/gtest.h>

#include "trv/port_text.h"

namespace {

TEST(PortText, StrictReading) {
  const struct {
    const char* text;
    bool ok;
    uint16_t port;
  } cases[] = {{"10051", true, 10051}, {"0", true, 0},      {"65535", true, 65535}, {"00080", true, 80},
               {"65536", false, 0},    {"", false, 0},      {"+1", false, 0},       {"1 ", false, 0},
               {" 1", false, 0},       {"-1", false, 0},    {"12a", false, 0},      {"99999999999999999999", false, 0}};
  for (const auto& c : cases) {
    // The 7 shows that a refused text leaves the caller's port untouched.
    uint16_t port = 7;
    EXPECT_EQ(c.ok, trv_parse_port(c.text, port)) << c.text;
    EXPECT_EQ(c.ok ? c.port : 7, port) << c.text;
  }
}

// Values wrap modulo 65536: 65537 gives 1, -1 gives 65535, and 4294967376, which is 2^32 + 80,
// gives 80.
TEST(PortText, LowBitsOfAnInteger) {
  const struct {
    const char* text;
    uint16_t port;
  } cases[] = {{"10050", 10050}, {"  +80", 80},    {"65536", 0},     {"65537", 1},   {"-1", 65535},
               {"12abc", 12},    {"abc", 0},       {"", 0},          {"\t\n7", 7},   {"4294967376", 80}};
  for (const auto& c : cases) EXPECT_EQ(c.port, trv_port_low_bits(c.text)) << c.text;
}

}  // namespace
