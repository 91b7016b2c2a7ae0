// The metrics parameters: listening addresses, metric names and MetricsItem lines.
#include "metrics_config.h"

#include <gtest/gtest.h>

#include <string>

#include "default_set.h"

namespace {

// An IPv6 address needs brackets, because in "::1:9110" the port could not be told from a last
// group. Brackets take IPv6 only, host names are refused, and the port must be all digits from 1
// to 65535.
TEST(MetricsConfig, Addresses) {
  const struct {
    const char* text;
    bool valid;
    const char* ip;
    int port;
  } cases[] = {
      {"127.0.0.1:9110", true, "127.0.0.1", 9110},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"[::1]:9110", true, "::1", 9110},
      {"[::]:1", true, "::", 1},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:9x", false, "", 0},
      {"localhost:9110", false, "", 0},
      {"::1:9110", false, "", 0},
      {"[::1]9110", false, "", 0},
      {"[::1", false, "", 0},
      {"[127.0.0.1]:9110", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    metrics_address address;
    ASSERT_EQ(parse_metrics_address(c.text, address), c.valid) << c.text;
    // The address is examined only after a successful parse; a refused text promises nothing about
    // its contents.
    if (c.valid) {
      EXPECT_EQ(address.ip, c.ip) << c.text;
      EXPECT_EQ(address.port, c.port) << c.text;
    }
  }
}

TEST(MetricsConfig, MetricNames) {
  for (const char* name : {"a", "_a", ":a", "a_b:c9", "A9"}) EXPECT_TRUE(is_metric_name(name)) << name;
  // A digit is refused only in first place, and the last name fails because its letter lies
  // outside ASCII.
  for (const char* name : {"", "9a", "a-b", "a.b", "a b", "ä"}) EXPECT_FALSE(is_metric_name(name)) << name;
}

// Commas inside brackets belong to the key, and the help takes everything after the key's comma.
// So "m,vfs.fs.size[/,free],Free, in bytes" splits into m, vfs.fs.size[/,free] and "Free, in
// bytes".
TEST(MetricsConfig, ItemLines) {
  const struct {
    const char* line;
    bool valid;
    const char* name;
    const char* key;
    const char* help;
  } cases[] = {
      {"m,agent.ping", true, "m", "agent.ping", ""},
      {"m,agent.ping,Help text", true, "m", "agent.ping", "Help text"},
      {"m,vfs.fs.size[/,free],Free, in bytes", true, "m", "vfs.fs.size[/,free]", "Free, in bytes"},
      {"m,key[\"a,b\",c]", true, "m", "key[\"a,b\",c]", ""},
      {"m", false, "", "", ""},
      {"9m,agent.ping", false, "", "", ""},
      {"m,", false, "", "", ""},
      {"m,key[a", false, "", "", ""},
      {"m,key[a]x", false, "", "", ""},
  };
  for (const auto& c : cases) {
    metrics_item item;
    std::string reason;
    ASSERT_EQ(parse_metrics_item(c.line, item, reason), c.valid) << c.line;
    if (!c.valid) {
      EXPECT_FALSE(reason.empty()) << c.line;
      continue;
    }
    EXPECT_EQ(item.name, c.name);
    EXPECT_EQ(item.key, c.key);
    EXPECT_EQ(item.help, c.help);
  }
}

TEST(MetricsConfig, DefaultSetNamesAreValidAndDistinct) {
  const std::vector<std::string> names = default_set_family_names();
  // With an empty list the loops below would pass without checking a name.
  ASSERT_FALSE(names.empty());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(is_metric_name(names[i])) << names[i];
    // Starting at i + 1 compares each pair once and no name with itself.
    for (size_t j = i + 1; j < names.size(); ++j) EXPECT_NE(names[i], names[j]);
  }
}

}  // namespace
