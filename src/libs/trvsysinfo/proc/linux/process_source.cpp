// Processes on Linux: the numbered folders of /proc, their stat, status and io files,
// and the password database for owners.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "item_tables.h"
#include "trv/proc_items.h"

namespace {

// The kernel keeps at most this many characters of a process name.
constexpr size_t kKernelNameLength = 15;

bool is_process_folder(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

std::string proc_path(uint64_t pid, const char* file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

// The whole of a small /proc file; false when it cannot be read (the process is
// gone, or the file is not ours to read).
bool read_proc_file(const std::string& path, std::string& content) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content.clear();
  char buffer[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// The fields of /proc/PID/stat that follow the name, split at spaces; fields[0]
// is the state (field 3 of the file). The name is between the first "(" and the
// last ")", and may itself hold spaces and parentheses.
bool read_stat(uint64_t pid, std::string& name, std::vector<std::string>& fields) {
  std::string content;
  if (!read_proc_file(proc_path(pid, "stat"), content)) return false;
  const size_t open = content.find('(');
  const size_t close = content.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  name = content.substr(open + 1, close - open - 1);
  fields.clear();
  size_t pos = close + 1;
  while (pos < content.size()) {
    while (pos < content.size() && (content[pos] == ' ' || content[pos] == '\n')) ++pos;
    const size_t end = content.find_first_of(" \n", pos);
    if (pos < content.size()) fields.push_back(content.substr(pos, end - pos));
    pos = end == std::string::npos ? content.size() : end;
  }
  return true;
}

// The file name at the end of a path.
std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The full name of a process whose kernel name may have been cut: the name of its
// executable, or else of its first argument, when that begins with the cut name.
std::string full_name(uint64_t pid, const std::string& cut_name) {
  char target[4096];
  const ssize_t length = readlink(proc_path(pid, "exe").c_str(), target, sizeof(target) - 1);
  if (length > 0) {
    std::string exe(target, static_cast<size_t>(length));
    static constexpr char kDeleted[] = " (deleted)";
    if (exe.size() > sizeof(kDeleted) - 1 && exe.compare(exe.size() - (sizeof(kDeleted) - 1), std::string::npos,
                                                         kDeleted) == 0) {
      exe.resize(exe.size() - (sizeof(kDeleted) - 1));
    }
    std::string name = base_name(exe);
    if (name.size() > cut_name.size() && name.compare(0, cut_name.size(), cut_name) == 0) return name;
  }
  // Another user's executable link is not readable; the command line is.
  std::string command_line;
  if (read_proc_file(proc_path(pid, "cmdline"), command_line) && !command_line.empty()) {
    std::string name = base_name(command_line.c_str());
    if (name.size() > cut_name.size() && name.compare(0, cut_name.size(), cut_name) == 0) return name;
  }
  return cut_name;
}

// The value of a "Name: value" line of /proc/PID/status or io, after its blanks.
bool status_value(const std::string& text, const char* name, std::string& value) {
  const size_t name_length = strlen(name);
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    if (end - line > name_length && text.compare(line, name_length, name) == 0 && text[line + name_length] == ':') {
      size_t pos = line + name_length + 1;
      while (pos < end && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
      value = text.substr(pos, end - pos);
      return true;
    }
    line = end + 1;
  }
  return false;
}

uint64_t number(const std::string& text) { return strtoull(text.c_str(), nullptr, 10); }

// A value of /proc/PID/io ("rchar: 123").
bool io_value(const std::string& io, const char* name, uint64_t& value) {
  std::string text;
  if (!status_value(io, name, text)) return false;
  value = number(text);
  return true;
}

// Processor ticks as whole milliseconds.
double ticks_to_ms(uint64_t ticks) {
  static const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return 0;
  return static_cast<double>(ticks * 1000 / static_cast<uint64_t>(ticks_per_second));
}

process_read read_memory_figure(uint64_t pid, const char* name, double& value) {
  std::string status;
  if (!read_proc_file(proc_path(pid, "status"), status)) return process_read::skipped;
  std::string text;
  // Kernel threads have no memory of their own and no such lines.
  value = status_value(status, name, text) ? static_cast<double>(number(text)) : 0;
  return process_read::ok;
}

process_read read_stat_figure(uint64_t pid, process_attribute attribute, double& value) {
  std::string name;
  std::vector<std::string> fields;
  // Fields 10 (minflt), 12 (majflt), 14 (utime) and 15 (stime) of the file.
  if (!read_stat(pid, name, fields) || fields.size() < 13) return process_read::skipped;
  const uint64_t minflt = number(fields[7]);
  const uint64_t majflt = number(fields[9]);
  const double user_ms = ticks_to_ms(number(fields[11]));
  const double kernel_ms = ticks_to_ms(number(fields[12]));
  switch (attribute) {
    case process_attribute::pf: value = static_cast<double>(minflt + majflt); break;
    case process_attribute::ktime: value = kernel_ms; break;
    case process_attribute::utime: value = user_ms; break;
    default: value = kernel_ms + user_ms; break;
  }
  return process_read::ok;
}

process_read read_io_figure(uint64_t pid, process_attribute attribute, double& value) {
  std::string io;
  // Another user's counters are readable only with the right to trace the process.
  if (!read_proc_file(proc_path(pid, "io"), io)) return process_read::skipped;
  const char* name = "rchar";
  switch (attribute) {
    case process_attribute::io_read_op: name = "syscr"; break;
    case process_attribute::io_write_b: name = "wchar"; break;
    case process_attribute::io_write_op: name = "syscw"; break;
    default: break;
  }
  uint64_t figure = 0;
  if (!io_value(io, name, figure)) return process_read::skipped;
  value = static_cast<double>(figure);
  return process_read::ok;
}

class linux_process_source : public process_source {
 public:
  process_walk list_processes(std::vector<process_entry>& processes) override {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return process_walk::no_snapshot;
    processes.clear();
    while (const dirent* entry = readdir(proc)) {
      if (!is_process_folder(entry->d_name)) continue;
      process_entry process;
      process.id = number(entry->d_name);
      std::vector<std::string> fields;
      if (!read_stat(process.id, process.name, fields)) continue;  // ended meanwhile
      if (process.name.size() == kKernelNameLength) process.name = full_name(process.id, process.name);
      processes.push_back(std::move(process));
    }
    closedir(proc);
    return process_walk::ok;
  }

  // Every numeric folder of /proc is a process: counting them reads no process's files.
  process_walk count_processes(uint64_t& count) override {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return process_walk::no_snapshot;
    count = 0;
    while (const dirent* entry = readdir(proc)) {
      if (is_process_folder(entry->d_name)) ++count;
    }
    closedir(proc);
    return process_walk::ok;
  }

  bool names_ignore_case() override { return false; }

  bool walks_shared() override { return true; }

  bool read_owner(const process_entry& process, std::string& user) override {
    std::string status;
    std::string uids;
    if (!read_proc_file(proc_path(process.id, "status"), status) || !status_value(status, "Uid", uids)) return false;
    // Real, effective, saved and file-system user: the effective one acts for the process.
    unsigned long real = 0;
    unsigned long effective = 0;
    if (sscanf(uids.c_str(), "%lu %lu", &real, &effective) != 2) return false;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(static_cast<uid_t>(effective), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
      return false;
    }
    user = found->pw_name;
    return true;
  }

  bool has_attribute(process_attribute attribute) override {
    switch (attribute) {
      case process_attribute::gdiobj:
      case process_attribute::userobj:
      case process_attribute::io_other_b:
      case process_attribute::io_other_op: return false;
      default: return true;
    }
  }

  process_read read_attribute(const process_entry& process, process_attribute attribute, double& value) override {
    switch (attribute) {
      case process_attribute::vmsize: return read_memory_figure(process.id, "VmSize", value);
      case process_attribute::wkset: return read_memory_figure(process.id, "VmRSS", value);
      case process_attribute::pf:
      case process_attribute::ktime:
      case process_attribute::utime:
      case process_attribute::cpu_time: return read_stat_figure(process.id, attribute, value);
      case process_attribute::io_read_b:
      case process_attribute::io_read_op:
      case process_attribute::io_write_b:
      case process_attribute::io_write_op: return read_io_figure(process.id, attribute, value);
      default: return process_read::unavailable;
    }
  }
};

}  // namespace

process_source& system_process_source() {
  static linux_process_source source;
  return source;
}

// A process that runs wherever the agent does: the agent itself.
const char kProcTestName[] = "tarvos_agentd";
