// The list of item keys in docs/ is the agent's registry of this target, written
// out: the test fails when a key is added, removed or given other example
// parameters without the list following. To rewrite the list after such a change,
// run this test with TRV_WRITE_ITEM_DOCS=1 in the build of each target.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "registry.h"
#include "trv/sysinfo.h"

namespace {

const std::string kPlatform = TRV_ITEM_DOCS_PLATFORM;

std::string docs_path() { return std::string(TRV_SOURCE_DIR) + "/docs/items-" + kPlatform + ".md"; }

// A table cell: the text as code, with the table's column separator escaped.
std::string code_cell(const std::string& text) {
  std::string cell = "`";
  for (char c : text) {
    if (c == '|') cell += '\\';
    cell += c;
  }
  return cell + "`";
}

std::string item_list_document() {
  const std::string title = kPlatform == "windows" ? "Windows" : "Linux";
  std::ostringstream out;
  out << "# Item keys on " << title << "\n\n"
      << "Every item key the agent knows on " << title << ", in the order of its registry, with the\n"
      << "parameters that `tarvos_agentd -p` tries it with. Test one with `tarvos_agentd -t <key>`.\n"
      << "This file is generated: the item_docs test compares it with the registry, and\n"
      << "`TRV_WRITE_ITEM_DOCS=1 ctest -R ItemDocs` in a build of this target rewrites it.\n\n"
      << "| Key | Parameters | Tried by `-p` as |\n"
      << "|---|---|---|\n";
  for (const metric& row : registered_metrics()) {
    if (row.key.rfind("__", 0) == 0) continue;  // internal keys, not for servers
    const bool has_params = (row.flags & METRIC_HAS_PARAMS) != 0;
    std::string example = row.key;
    if (row.test_param.has_value()) example += "[" + *row.test_param + "]";
    out << "| " << code_cell(row.key) << " | " << (has_params ? "yes" : "no") << " | " << code_cell(example)
        << " |\n";
  }
  return out.str();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ItemDocs : public testing::Test {
 protected:
  void SetUp() override { build_metric_registry(); }
  void TearDown() override { free_metric_registry(); }
};

TEST_F(ItemDocs, ListMatchesTheRegistry) {
  const std::string expected = item_list_document();
  ASSERT_GT(registered_metrics().size(), 10u);
  ASSERT_NE(std::string::npos, expected.find("| `agent.ping` |"));

  const char* write = std::getenv("TRV_WRITE_ITEM_DOCS");
  if (write != nullptr && std::string(write) == "1") {
    std::ofstream out(docs_path(), std::ios::binary | std::ios::trunc);
    out << expected;
    ASSERT_TRUE(out.good()) << "cannot write " << docs_path();
  }
  EXPECT_EQ(expected, read_file(docs_path()))
      << docs_path() << " differs from the registry; rewrite it with TRV_WRITE_ITEM_DOCS=1 (see the test's header)";
}

}  // namespace
