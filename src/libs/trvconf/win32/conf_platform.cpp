/*
 * Answers the configuration reader's file questions through wide-character calls: UTF-8 paths are
 * widened on the way in, and found names return as UTF-8. Opening and querying hand back the C
 * library's error text, while listing reports only FAIL.
 */
#include "conf_platform.h"

#include <windows.h>
#include <sys/stat.h>

#include <cerrno>

#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/win32/wide_text.h"

char conf_path_separator() { return '\\'; }

config_stream conf_open_file(const std::string& path, std::string& error) {
  config_stream file(_wfopen(utf8_to_wide(path.c_str()).c_str(), L"r"));
  if (file == nullptr) error = c_error_text(errno);
  return file;
}

int conf_query_path(const std::string& path, bool& is_directory, std::string& error) {
  struct _stat64 info;
  if (_wstat64(utf8_to_wide(path.c_str()).c_str(), &info) != 0) {
    error = c_error_text(errno);
    return FAIL;
  }
  is_directory = (info.st_mode & _S_IFDIR) != 0;
  return SUCCEED;
}

int conf_list_directory(const std::string& path, std::vector<conf_dir_entry>& entries) {
  // The search takes a pattern, not a directory: "C:\conf" is searched as "C:\conf\*".
  const std::wstring wildcard = utf8_to_wide((path.ends_with('\\') ? path + "*" : path + "\\*").c_str());
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(wildcard.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return FAIL;

  // FindFirstFileW has already filled in the first entry, so the body runs before FindNextFileW;
  // `continue` still goes through that call.
  do {
    const std::string name = wide_to_utf8(found.cFileName);
    // A drive's root directory has no "." entry, so these are known by name, not position.
    if (name == "." || name == "..") continue;
    entries.push_back(conf_dir_entry{name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(search, &found));

  FindClose(search);
  return SUCCEED;
}

void conf_restore_root(std::string& base, const std::string& include_value) {
  const bool drive_only = base.size() == 2 && base[1] == ':' &&
                          ((base[0] >= 'A' && base[0] <= 'Z') || (base[0] >= 'a' && base[0] <= 'z'));
  // "C:" alone means the drive's current directory, so the base cut from "C:\*.conf" becomes "C:\"
  // again, while an Include of plain "C:" stays.
  if (drive_only && include_value.size() > 2 && include_value[2] == '\\') base += '\\';
}
