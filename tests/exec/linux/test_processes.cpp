#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "test_processes.h"

std::filesystem::path test_program_folder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

std::filesystem::path program_file(const char* name) { return name; }

bool process_running(long pid) {
  // A process that ended but is not reaped yet (a zombie) counts as ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

void end_process(long pid) { kill(static_cast<pid_t>(pid), SIGKILL); }
