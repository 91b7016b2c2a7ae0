/*
 * Starts a copy of the program through posix_spawn with its output on the null device, and reports
 * the own process id. Binary output needs no step here, as Linux writes bytes untranslated.
 */
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "helper_process.h"

extern char** environ;

long current_process_id() { return static_cast<long>(getpid()); }

void use_binary_output() {}

bool start_background_copy(const char* self, const std::vector<std::string>& args, bool leave_group) {
  // The pointers borrow the text of self and args, which outlive the spawn; the closing null ends
  // the list for posix_spawn.
  std::vector<char*> argv{const_cast<char*>(self)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (leave_group) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid;
  const int rc = posix_spawn(&pid, self, &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}
