// The file-system name behind a log file's path, read from the mount table.
#include <gtest/gtest.h>

#include <string>

#include "../log_items_test.h"

namespace {

using log_test::LogItems;

TEST_F(LogItems, TheFileSystemOfAPathIsItsMountsType) {
  struct Case {
    std::string path;
    std::string type;  // empty: any name
  };
  // Linux mounts /proc as type proc, so that name can be fixed; the test folder may lie on
  // whatever file system the machine uses, so for it a non-empty name is enough.
  const Case cases[] = {{"/proc/", "proc"}, {"/proc/self/", "proc"}, {path(""), ""}};
  for (const Case& c : cases) {
    std::string name, error;
    ASSERT_EQ(SUCCEED, log_file_system_name(c.path.c_str(), name, error)) << c.path << ": " << error;
    if (!c.type.empty()) {
      EXPECT_EQ(c.type, name) << c.path;
    }
    EXPECT_FALSE(name.empty()) << c.path;
  }

  std::string name, error;
  // The trailing slash stays in the path and so must reappear inside the quoted error text.
  const std::string missing = path("missing/");
  EXPECT_EQ(FAIL, log_file_system_name(missing.c_str(), name, error));
  EXPECT_EQ("Cannot obtain volume mount point for file \"" + missing + "\": [2] No such file or directory", error);
}

}  // namespace
