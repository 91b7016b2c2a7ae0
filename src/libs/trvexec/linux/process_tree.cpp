// The tree of processes below a command's keeper, from the parent ids in /proc.
#include "process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

struct process_entry {
  pid_t parent = 0;
  bool ended = false;  // a zombie: it has ended and only waits to be reaped
};

// The parent id and state of one process from /proc/PID/stat; false when it is gone.
bool read_entry(const char* pid_text, process_entry& entry) {
  const std::string path = std::string("/proc/") + pid_text + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t got = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, so the
  // fields are counted from the last ")".
  const char* close_paren = std::strrchr(text, ')');
  if (close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] == '\0') return false;
  entry.ended = close_paren[2] == 'Z' || close_paren[2] == 'X';
  char* end = nullptr;
  entry.parent = static_cast<pid_t>(std::strtol(close_paren + 4, &end, 10));
  return end != close_paren + 4;
}

}  // namespace

std::vector<pid_t> live_descendants(pid_t root) {
  std::unordered_map<pid_t, process_entry> processes;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* item = readdir(proc)) {
      if (item->d_name[0] < '1' || item->d_name[0] > '9') continue;
      process_entry entry;
      if (read_entry(item->d_name, entry)) processes[static_cast<pid_t>(std::atol(item->d_name))] = entry;
    }
    closedir(proc);
  }

  std::unordered_multimap<pid_t, pid_t> children;
  for (const auto& [pid, entry] : processes) children.emplace(entry.parent, pid);

  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    const auto range = children.equal_range(parent);
    for (auto it = range.first; it != range.second; ++it) {
      if (!processes[it->second].ended) found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

bool kill_descendants(pid_t root, int max_passes) {
  for (int pass = 0; pass < max_passes; ++pass) {
    const std::vector<pid_t> live = live_descendants(root);
    if (live.empty()) return true;
    for (const pid_t pid : live) kill(pid, SIGKILL);
    // Give the killed processes a moment to end before looking again.
    usleep(1000);
  }
  return live_descendants(root).empty();
}
