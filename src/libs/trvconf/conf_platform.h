// What the configuration reader asks of the file system, answered per platform.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct file_closer {
  void operator()(FILE* file) const { fclose(file); }
};
using config_stream = std::unique_ptr<FILE, file_closer>;

// The separator of path components in Include values.
char conf_path_separator();

// Opens a file (UTF-8 path) for reading in text mode. On failure returns nullptr and
// sets `error` to the C library's error text ("[%d] %s").
config_stream conf_open_file(const std::string& path, std::string& error);

// Tells whether the path names a directory. FAIL with the C library's error text
// when the path cannot be queried.
int conf_query_path(const std::string& path, bool& is_directory, std::string& error);

struct conf_dir_entry {
  std::string name;  // UTF-8
  bool is_directory;
};

// The entries of a directory in the system's enumeration order, without "." and "..".
// FAIL when the directory cannot be listed.
int conf_list_directory(const std::string& path, std::vector<conf_dir_entry>& entries);

// Gives a base path cut down to nothing but a root its separator back
// ("C:" from "C:\..." on Windows, "" from "/..." elsewhere).
void conf_restore_root(std::string& base, const std::string& include_value);
