/*
 * Answers the configuration reader's file questions with POSIX calls, passing paths on byte for
 * byte. Opening and querying hand back the C library's error text, while listing reports only
 * FAIL. No state is kept between calls.
 */
#include "conf_platform.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "trv/common.h"
#include "trv/error_text.h"

char conf_path_separator() { return '/'; }

config_stream conf_open_file(const std::string& path, std::string& error) {
  config_stream file(fopen(path.c_str(), "r"));
  if (file == nullptr) {
    error = c_error_text(errno);
    return nullptr;
  }
  // A directory opens for reading here but not on Windows; refuse it the same way.
  struct stat info;
  // Asks about the open stream rather than the path, so the answer concerns the very file that was
  // opened. Returning nullptr closes it through file_closer.
  if (fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
    error = c_error_text(EISDIR);
    return nullptr;
  }
  return file;
}

int conf_query_path(const std::string& path, bool& is_directory, std::string& error) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    error = c_error_text(errno);
    return FAIL;
  }
  is_directory = S_ISDIR(info.st_mode);
  return SUCCEED;
}

int conf_list_directory(const std::string& path, std::vector<conf_dir_entry>& entries) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (dir == nullptr) return FAIL;

  const std::string prefix = path.ends_with('/') ? path : path + '/';
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    // The listing has no fixed order here, so "." and ".." are known by name.
    if (name == "." || name == "..") continue;

    bool is_directory = entry->d_type == DT_DIR;
    // These types do not tell what a link points to, so stat follows it; if that fails, the entry
    // counts as a file.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat info;
      is_directory = stat((prefix + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back(conf_dir_entry{name, is_directory});
  }
  return SUCCEED;
}

void conf_restore_root(std::string& base, const std::string& include_value) {
  if (base.empty() && include_value.starts_with('/')) base = "/";
}
