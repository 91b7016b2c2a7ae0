// Files for the line reader tests: written into a private temporary folder and
// opened read-only by descriptor in binary mode, as the file items open them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

int open_for_reading(const std::filesystem::path& path);
void close_descriptor(int fd);
int64_t descriptor_position(int fd);

// A temporary folder removed with everything in it when the object goes.
class temporary_folder {
 public:
  temporary_folder();
  ~temporary_folder();
  temporary_folder(const temporary_folder&) = delete;
  temporary_folder& operator=(const temporary_folder&) = delete;

  // Writes the bytes to a new file in the folder and returns its path.
  std::filesystem::path write_file(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// An open descriptor closed when the object goes.
class open_file {
 public:
  explicit open_file(const std::filesystem::path& path) : fd_(open_for_reading(path)) {}
  ~open_file() {
    if (fd_ >= 0) close_descriptor(fd_);
  }
  open_file(const open_file&) = delete;
  open_file& operator=(const open_file&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};
