// Shared pieces of the log item tests: a folder of log files the test writes, items
// of an active-check context whose values land in its buffer (nothing is sent: the
// server's port is closed and the send interval long), and helpers to run checks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../active/active_test_support.h"
#include "active/log_checks.h"
#include "active/log_file_list.h"

namespace log_test {

namespace fs = std::filesystem;

class LogItems : public active_test::ActiveTest {
 protected:
  void SetUp() override {
    ActiveTest::SetUp();
    trv_settings().buffer_send = 3600;
    context_.host = "127.0.0.1";
    context_.port = active_test::closed_port();
    init_value_buffer(context_.buffer, trv_settings().buffer_size);
  }

  std::string path(const std::string& name) const { return (folder_ / name).string(); }
  static std::string separator() { return std::string(1, log_path_separator()); }

  void write(const std::string& name, const std::string& bytes, bool append = false) {
    std::ofstream out(path(name), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << bytes;
  }
  void append(const std::string& name, const std::string& bytes) { write(name, bytes, true); }

  // Moves a file's modification time by `seconds` (negative: into the past).
  void shift_mtime(const std::string& name, int seconds) {
    const fs::path p = path(name);
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
  }

  active_item& add_item(const std::string& key, int refresh = 10, uint64_t lastlogsize = 0, int mtime = 0) {
    add_check(context_.items, key.c_str(), key.c_str(), refresh, lastlogsize, mtime);
    for (auto& entry : context_.items) {
      if (entry->key_orig == key) return *entry;
    }
    throw std::runtime_error("item not added");
  }

  // One check of a log item as the item runner does it.
  int check(active_item& item, std::string* error = nullptr) {
    uint64_t lastlogsize_sent = item.lastlogsize;
    int mtime_sent = item.mtime;
    std::string text;
    const int ret = run_log_check(context_, item, &lastlogsize_sent, &mtime_sent, text);
    if (error != nullptr) *error = text;
    return ret;
  }

  // The values buffered since the last call (the buffer is emptied as a send would).
  std::vector<std::string> take_values() {
    std::vector<std::string> values;
    value_buffer& buffer = context_.buffer;
    for (int i = 0; i < buffer.count; i++) {
      if (buffer.elements[i].has_value) values.push_back(buffer.elements[i].value);
      last_positions_.push_back(buffer.elements[i].lastlogsize);
      buffer.elements[i] = buffered_value();
    }
    buffer.count = 0;
    buffer.persistent_count = 0;
    return values;
  }

  static std::string numbered_lines(int first, int last, const std::string& prefix = "line ") {
    std::string text;
    for (int i = first; i <= last; i++) text += prefix + std::to_string(i) + "\n";
    return text;
  }

  static std::vector<std::string> numbered(int first, int last, const std::string& prefix = "line ") {
    std::vector<std::string> lines;
    for (int i = first; i <= last; i++) lines.push_back(prefix + std::to_string(i));
    return lines;
  }

  active_check_context context_;
  std::vector<uint64_t> last_positions_;
};

}  // namespace log_test
