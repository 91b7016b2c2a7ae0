// The command line of a program as UTF-8 texts, whatever form the system hands it in.
#pragma once

#include <string>
#include <vector>

// Built once at the start of main from its argc and argv. On Windows the C runtime's
// argv is in the ANSI code page, which cannot hold every file name: the arguments are
// taken again from the process's UTF-16 command line and converted to UTF-8. On Linux
// they are UTF-8 already and are copied as they are. The texts live as long as the
// object, so option parsers may keep pointers into them.
class program_arguments {
 public:
  program_arguments(int argc, char** argv);
  program_arguments(const program_arguments&) = delete;
  program_arguments& operator=(const program_arguments&) = delete;

  int count() const { return static_cast<int>(texts_.size()); }
  // argv-style: count() pointers followed by a null pointer.
  char** values() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};
