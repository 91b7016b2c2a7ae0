/*
 * Gives each object its own folder under the system's temporary directory, named by process id and
 * a counter, and removes it at the end.
 */
#include <atomic>
#include <fstream>
#include <string>

#include "test_file.h"
#include "trv/platform.h"

namespace {
std::atomic<int> folder_count{0};
}

temporary_folder::temporary_folder() {
  path_ = std::filesystem::temp_directory_path() /
          ("trv_encoding_test_" + std::to_string(trv_process_id()) + "_" + std::to_string(++folder_count));
  // An earlier process with the same id may have left a folder of this name with files in it.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

temporary_folder::~temporary_folder() {
  // With an error_code a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path temporary_folder::write_file(const std::string& name, const std::string& bytes) const {
  const std::filesystem::path file = path_ / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}
