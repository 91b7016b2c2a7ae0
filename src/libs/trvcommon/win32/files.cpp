/*
 * Opens files whose UTF-8 paths may hold characters outside the ANSI code page.
 */
#include "trv/files.h"

#include "trv/win32/wide_text.h"

FILE* trv_fopen(const char* path, const char* mode) {
  return _wfopen(utf8_to_wide(path).c_str(), utf8_to_wide(mode).c_str());
}
