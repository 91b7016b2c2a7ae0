// The installer's editing of the configuration text and the data passed between its
// actions; the edited Windows sample is read back with the agent's own reader.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent_params.h"
#include "agent_settings.h"
#include "trv/common.h"
#include "trv/tls.h"
#include "trv/conf.h"

namespace fs = std::filesystem;

namespace {

// One edit: the text before, the parameter and value to set, and the whole text expected after.
// The name is printed when the case fails.
struct edit_case {
  const char* name;
  const char* text;
  const char* parameter;
  const char* value;
  const char* expected;
};

// The cases fix the order of choices. Active lines of the parameter are all replaced in place,
// losing blanks around the name. Without one, the new line goes after the first commented default
// with an empty line between. Without that too, it is appended, after a newline if the text lacks
// one. For "# ListenPort=10050" in a text with CRLF ends, both the empty line and the new one end
// in CRLF.
const edit_case kEdits[] = {
    {"active line replaced", "# Server=\n\nServer=127.0.0.1\n", "Server", "10.0.0.1",
     "# Server=\n\nServer=10.0.0.1\n"},
    {"blanks around name and equals", "  Server \t= 127.0.0.1\n", "Server", "10.0.0.1", "Server=10.0.0.1\n"},
    {"every active line replaced", "Server=a\nTimeout=3\nServer=b\n", "Server", "c", "Server=c\nTimeout=3\nServer=c\n"},
    {"after the commented default", "# Hostname=\n\n### Option: HostnameItem\n", "Hostname", "msi-host",
     "# Hostname=\n\nHostname=msi-host\n\n### Option: HostnameItem\n"},
    {"first commented default only", "#Hostname=a\n# Hostname=b\n", "Hostname", "h", "#Hostname=a\n\nHostname=h\n# Hostname=b\n"},
    {"a longer name is another parameter", "ServerActive=a\n# ServerActive=\n", "Server", "s",
     "ServerActive=a\n# ServerActive=\nServer=s\n"},
    {"appended without a newline at the end", "Timeout=3", "Server", "s", "Timeout=3\nServer=s\n"},
    {"appended to an empty text", "", "ListenPort", "10050", "ListenPort=10050\n"},
    {"line ends of the text kept", "# ListenPort=10050\r\nTimeout=3\r\n", "ListenPort", "20050",
     "# ListenPort=10050\r\n\r\nListenPort=20050\r\nTimeout=3\r\n"},
    {"empty value", "Server=a\n", "Server", "", "Server=\n"},
    {"value with equals and hash", "", "TLSPSKIdentity", "id=#1", "TLSPSKIdentity=id=#1\n"},
};

TEST(InstallerSettings, SetConfigParameter) {
  for (const edit_case& c : kEdits) {
    EXPECT_EQ(c.expected, set_config_parameter(c.text, c.parameter, c.value)) << c.name;
  }
}

TEST(InstallerSettings, ValuesOnOneLineOnly) {
  EXPECT_EQ("", setting_value_problem("127.0.0.1, ::1"));
  // An empty answer means the value is accepted. A line break would start another line in the
  // configuration. The length 3 is given because a string made from the bare literal would stop at
  // the zero byte and hold only "a".
  for (const std::string& bad : {std::string("a\nb"), std::string("a\r"), std::string("a\0b", 3)}) {
    EXPECT_NE("", setting_value_problem(bad)) << bad;
  }
}

TEST(InstallerSettings, ActionDataRoundTrip) {
  // No field and one empty field must stay different after decoding. The other lists hold a
  // closing backslash, text that looks like an encoded field, the separator alone and a non-ASCII
  // letter.
  const std::vector<std::vector<std::string>> lists = {
      {}, {""}, {"C:\\Program Files\\Tarvos Agent\\", "SERVER", "127.0.0.1"}, {"12:ab", ":", "", "\xc3\xa9"}};
  for (const auto& fields : lists) {
    // The old entry shows that decoding replaces the content of the output and does not add to it.
    std::vector<std::string> decoded{"left over"};
    ASSERT_TRUE(decode_action_data(encode_action_data(fields), decoded));
    EXPECT_EQ(fields, decoded);
  }
  // Each field is its length, a colon and its text, so no character needs escaping: "abc" gives
  // 3:abc and the empty field 0:.
  EXPECT_EQ("3:abc0:", encode_action_data({"abc", ""}));
}

TEST(InstallerSettings, DamagedActionDataRefused) {
  // The lengths promise more than follows, are not plain digits, or lack the colon. In "2:ab3" the
  // first field is good and the lone 3 after it still makes the whole data refused.
  for (const char* bad : {"3:ab", "x:1", "1", ":a", "1a", "-1:a", "1234567890:a", "2:ab3"}) {
    std::vector<std::string> fields;
    EXPECT_FALSE(decode_action_data(bad, fields)) << bad;
  }
}

std::string read_file(const std::string& path) {
  // Binary mode keeps CR LF pairs as they are on Windows. A file that cannot be opened gives an
  // empty text, which the caller checks.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every property applied to the shipped Windows sample gives a configuration that
// the agent's strict reader takes, with the given values and nothing else changed.
TEST(InstallerSettings, WindowsSampleTakesEveryProperty) {
  std::string text = read_file(std::string(TRV_SOURCE_DIR) + "/conf/tarvos_agentd.win.conf");
  ASSERT_FALSE(text.empty());
  const std::vector<std::pair<std::string, std::string>> values = {
      {"SERVER", "127.0.0.1,::1"}, {"SERVERACTIVE", "127.0.0.1:20051"}, {"HOSTNAME", "msi-host"},
      {"LISTENPORT", "20050"},     {"ENABLEREMOTECOMMANDS", "1"},       {"TLSCONNECT", "psk"},
      {"TLSACCEPT", "unencrypted,psk"}, {"TLSPSKIDENTITY", "msi identity"}};
  // The pairs are matched with installer_settings() by index, so the sizes must agree before the
  // loop. A new property needs a pair here at the same position.
  ASSERT_EQ(values.size(), installer_settings().size());
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(values[i].first, installer_settings()[i].property);
    text = set_config_parameter(text, installer_settings()[i].parameter, values[i].second);
  }
  // The key file path is set separately because it is not among the installer's properties; its
  // value also has spaces and backslashes.
  text = set_config_parameter(text, PSK_FILE_PARAMETER, "C:\\Program Files\\Tarvos Agent\\tarvos_agentd.psk");

  const fs::path path = fs::temp_directory_path() /
                        ("trv_installer_settings_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".conf");
  {
    // The inner block closes the stream, so the text is fully on disk before the reader opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  agent_settings settings;
  config_lines lines;
  // Reading through this table fills settings, so settings and lines must outlive its use.
  const std::vector<cfg_parameter> table = agent_parameter_table(settings, lines);
  const int status = try_read_config_file(path.string().c_str(), table, CONF_FILE_REQUIRED, CONF_STRICT);
  // Removed before the status is checked, because a failed ASSERT_EQ leaves the test at once and
  // would leave the file behind.
  fs::remove(path);
  ASSERT_EQ(SUCCEED, status);
  // The fallback "-" makes a parameter that was not read fail the comparison instead of reading an
  // empty optional.
  EXPECT_EQ("127.0.0.1,::1", settings.server.value_or("-"));
  EXPECT_EQ("127.0.0.1:20051", settings.server_active.value_or("-"));
  EXPECT_EQ("msi-host", settings.hostname.value_or("-"));
  EXPECT_EQ(20050, settings.listen_port);
  EXPECT_EQ(1, settings.enable_remote_commands);
  EXPECT_EQ("psk", settings.tls[trv_tls_setting::connect].value_or("-"));
  EXPECT_EQ("unencrypted,psk", settings.tls[trv_tls_setting::accept].value_or("-"));
  EXPECT_EQ("msi identity", settings.tls[trv_tls_setting::psk_identity].value_or("-"));
  EXPECT_EQ("C:\\Program Files\\Tarvos Agent\\tarvos_agentd.psk", settings.tls[trv_tls_setting::psk_file].value_or("-"));
  // The sample's own settings stay.
  EXPECT_EQ("C:\\tarvos_agentd.log", settings.log_file.value_or("-"));
}

}  // namespace
