// The arguments from the process's UTF-16 command line. The C runtime's argv went
// through the ANSI code page, where a character outside it (an é under a code page
// without it, any character of another script) is already lost.
#include <windows.h>
#include <shellapi.h>

#include "trv/program_arguments.h"
#include "trv/win32/wide_text.h"

program_arguments::program_arguments(int argc, char** argv) {
  int wide_count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wide_count);
  // The same parsing rules give the same number of arguments; anything else (or no
  // command line at all) leaves the C runtime's arguments, converted from the ANSI
  // code page, which is the best the process then has.
  if (wide != nullptr && wide_count == argc) {
    for (int i = 0; i < wide_count; ++i) texts_.push_back(wide_to_utf8(wide[i]));
  } else {
    for (int i = 0; i < argc; ++i) texts_.push_back(wide_to_utf8(trv_acp_to_wide(argv[i]).c_str()));
  }
  if (wide != nullptr) LocalFree(wide);
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}
