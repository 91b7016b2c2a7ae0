// The sample configurations shipped with the agent: every parameter the agent knows
// is described in them, and each value they show, uncommented, is accepted by the
// agent's strict reading and is the value the agent uses when the line is absent.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent_params.h"
#include "trv/common.h"
#include "trv/conf.h"

namespace {

// A file that cannot be opened gives an empty string, which the tests then see as a file without
// lines or shown values.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Lines are split at the line feed alone. The file is read in binary mode, so a carriage return
  // would stay at the end of a line and keep a heading from comparing equal.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> known_names() {
  agent_settings settings;
  config_lines lines;
  std::set<std::string> names;
  // The entries point into the two local objects, so only the names are copied out before those
  // objects end.
  for (const cfg_parameter& parameter : agent_parameter_table(settings, lines)) names.insert(parameter.name);
  return names;
}

// "# Name=value" lines of known names, without their "# ".
std::vector<std::string> shown_values(const std::vector<std::string>& lines, const std::set<std::string>& names) {
  std::vector<std::string> values;
  for (const std::string& line : lines) {
    // The space after the single "#" matters: "### Option:" headings are skipped here.
    if (line.rfind("# ", 0) != 0) continue;
    const std::string rest = line.substr(2);
    const size_t equals = rest.find('=');
    // Prose may contain "=" too; it is left out because the text before its first "=" is not a
    // known name.
    if (equals != std::string::npos && names.count(rest.substr(0, equals)) != 0) values.push_back(rest);
  }
  return values;
}

class SampleConfiguration : public testing::TestWithParam<const char*> {
 protected:
  std::string path() const { return std::string(TRV_SOURCE_DIR) + "/conf/" + GetParam(); }
};

TEST_P(SampleConfiguration, DescribesEveryParameterOnce) {
  const std::vector<std::string> lines = lines_of(read_file(path()));
  ASSERT_FALSE(lines.empty()) << path();
  const std::set<std::string> names = known_names();
  for (const std::string& name : names) {
    int headings = 0;
    // Adds 1 for each line equal to the heading, so a missing description gives 0 and a repeated
    // one gives 2, and both fail.
    for (const std::string& line : lines) headings += line == "### Option: " + name;
    EXPECT_EQ(1, headings) << name << " in " << GetParam();
  }
  // Nothing described that the agent would refuse ("Include" belongs to the reader).
  for (const std::string& line : lines) {
    if (line.rfind("### Option: ", 0) != 0) continue;
    // "### Option: " is 12 characters long, so the rest of the line is the name.
    const std::string name = line.substr(12);
    EXPECT_TRUE(names.count(name) != 0 || name == "Include") << name << " in " << GetParam();
  }
}

// Collects the shown lines, writes them to a file as a user who uncomments them would have it,
// reads that file strictly and compares the numbers with untouched settings.
TEST_P(SampleConfiguration, ShownValuesAreTheDefaultsAndAreAccepted) {
  const std::set<std::string> names = known_names();
  const std::vector<std::string> values = shown_values(lines_of(read_file(path())), names);
  std::set<std::string> shown;
  for (const std::string& value : values) shown.insert(value.substr(0, value.find('=')));
  // Comparing whole sets names the parameters that show no value, which the strict reading below
  // could not notice.
  EXPECT_EQ(names, shown) << "every parameter shows its default line in " << GetParam();

  const std::string uncommented = testing::TempDir() + "sample_uncommented.conf";
  {
    // The inner block closes the stream, so the lines are on disk before the reader opens the
    // file.
    std::ofstream out(uncommented, std::ios::binary | std::ios::trunc);
    for (const std::string& value : values) out << value << "\n";
  }
  // The table points into these two objects and the reader stores through it, so they must live as
  // long as the table is used.
  agent_settings read;
  config_lines lines;
  const std::vector<cfg_parameter> table = agent_parameter_table(read, lines);
  ASSERT_EQ(SUCCEED, try_read_config_file(uncommented.c_str(), table, CONF_FILE_REQUIRED, CONF_STRICT))
      << GetParam();
  std::remove(uncommented.c_str());

  // Each number shown is the one the agent starts from.
  agent_settings defaults;
  config_lines default_lines;
  const std::vector<cfg_parameter> default_table = agent_parameter_table(defaults, default_lines);
  // Both tables come from the same function, so index i is the same parameter in each. Only
  // integers are compared; for the other types the test covers acceptance by the reader alone.
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].type != CFG_INT) continue;
    EXPECT_EQ(*std::get<int*>(default_table[i].variable), *std::get<int*>(table[i].variable))
        << table[i].name << " in " << GetParam();
  }
}

INSTANTIATE_TEST_SUITE_P(Editions, SampleConfiguration, testing::Values("tarvos_agentd.conf", "tarvos_agentd.win.conf"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // A test name may not contain the dots of a file name, so the parameter
                           // is mapped to a plain word.
                           return std::string(info.param).find(".win.") != std::string::npos ? "Windows" : "Linux";
                         });

}  // namespace
