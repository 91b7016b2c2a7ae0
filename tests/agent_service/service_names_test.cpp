// The names the agent's service and event source carry, and the command line the
// service manager is given.
#include <gtest/gtest.h>

#include <string>

#include "service.h"

TEST(ServiceNames, DefaultUntilAHostIsSet) {
  EXPECT_EQ(service_name(), "Tarvos Agent");
  EXPECT_EQ(event_source_name(), "Tarvos Agent");
}

TEST(ServiceNames, HostFormCarriesTheHostNameInBrackets) {
  struct Case {
    std::string hostname;
    std::string expected;
  };
  const std::string long_host(100, 'h');
  const Case cases[] = {
      {"web01", "Tarvos Agent [web01]"},
      {"", "Tarvos Agent []"},
      {"host with spaces", "Tarvos Agent [host with spaces]"},
      // 63 bytes at most: "Tarvos Agent [" is 14 bytes, the host name fills the rest.
      {long_host, "Tarvos Agent [" + std::string(49, 'h')},
      {std::string(48, 'h'), "Tarvos Agent [" + std::string(48, 'h') + "]"},
      {std::string(49, 'h'), "Tarvos Agent [" + std::string(49, 'h')},
      // A character is never split: "\xc3\xa9" would straddle byte 63.
      {std::string(48, 'h') + "\xc3\xa9", "Tarvos Agent [" + std::string(48, 'h')},
  };
  for (const Case& c : cases) {
    const std::string name = host_service_name(c.hostname);
    EXPECT_EQ(name, c.expected) << c.hostname;
    EXPECT_LE(name.size(), MAX_SERVICE_NAME_LENGTH);
  }
}

TEST(ServiceNames, SettingTheHostRenamesServiceAndEventSource) {
  set_service_names_for_host("web01");
  EXPECT_EQ(service_name(), "Tarvos Agent [web01]");
  EXPECT_EQ(event_source_name(), "Tarvos Agent [web01]");
}

TEST(ServiceCommandLine, QuotesBothPathsAndAddsTheOptions) {
  struct Case {
    std::string program;
    std::string config;
    bool multiple;
    std::string expected;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Tarvos\\tarvos_agentd.exe", "C:\\tarvos_agentd.conf", false,
       "\"C:\\Program Files\\Tarvos\\tarvos_agentd.exe\" --config \"C:\\tarvos_agentd.conf\""},
      {"C:\\tarvos\\tarvos_agentd.exe", "C:\\conf dir\\web01.conf", true,
       "\"C:\\tarvos\\tarvos_agentd.exe\" --multiple-agents --config \"C:\\conf dir\\web01.conf\""},
      {"C:\\tarvos\\tarvos_agentd.exe", "", false, "\"C:\\tarvos\\tarvos_agentd.exe\""},
      {"C:\\tarvos\\tarvos_agentd.exe", "", true, "\"C:\\tarvos\\tarvos_agentd.exe\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service_command_line(c.program, c.config, c.multiple), c.expected) << c.expected;
  }
}

TEST(ServiceCommandLine, LongPathsAreKeptWhole) {
  // A cut command line would install a service that cannot start.
  const std::string program = "C:\\" + std::string(300, 'p') + "\\tarvos_agentd.exe";
  const std::string config = "C:\\" + std::string(300, 'c') + "\\agent.conf";
  EXPECT_EQ(service_command_line(program, config, true),
            "\"" + program + "\" --multiple-agents --config \"" + config + "\"");
}
