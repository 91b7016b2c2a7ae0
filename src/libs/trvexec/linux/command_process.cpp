// Commands on Linux: /bin/sh -c in a process group of its own, so that the whole
// group (background children included) can be ended at the time-out and after the
// run. Children get only standard input, output and error: every other descriptor
// is closed in them, whatever flags the rest of the agent opened it with.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "command_platform.h"
#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/log.h"

extern char** environ;

struct command_process {
  std::string command_line;
  pid_t pid = -1;  // the shell; also the id of its process group
  int read_fd = -1;
};

namespace {

constexpr const char* SHELL = "/bin/sh";

// Spawn settings shared by every command: default signal handling and an empty
// signal mask (the agent blocks its stop signals and may ignore others).
class spawn_settings {
 public:
  spawn_settings() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~spawn_settings() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  spawn_settings(const spawn_settings&) = delete;
  spawn_settings& operator=(const spawn_settings&) = delete;

  int prepare(short extra_flags) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
    return rc;
  }

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

int spawn_shell(const char* command, spawn_settings& settings, pid_t& pid) {
  char arg0[] = "sh";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, const_cast<char*>(command), nullptr};
  return posix_spawn(&pid, SHELL, &settings.actions_, &settings.attr_, argv, environ);
}

void close_quietly(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::string shell_command_line(const char* command) { return trv_format("%s -c \"%s\"", SHELL, command); }

void command_process_deleter::operator()(command_process* process) const {
  if (process->pid > 0) {
    // The shell has not been reaped yet (its exit is only looked at), so its id still
    // names its process group and cannot have been given to another process.
    if (kill(-process->pid, SIGKILL) != 0 && errno != ESRCH) {
      write_log(LEVEL_ERROR, "failed to terminate job [%s]: %s", process->command_line.c_str(),
                c_error_text(errno).c_str());
    }
    int status;
    while (waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_quietly(process->read_fd);
  delete process;
}

int start_command(const char* command, command_process_ptr& process, std::string& error) {
  process.reset(new command_process);
  process->command_line = shell_command_line(command);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = trv_format("unable to create a pipe: %s", c_error_text(errno).c_str());
    return FAIL;
  }
  process->read_fd = fds[0];
  int write_fd = fds[1];

  spawn_settings settings;
  int rc = settings.prepare(POSIX_SPAWN_SETPGROUP);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&settings.attr_, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&settings.actions_, write_fd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&settings.actions_, write_fd, STDERR_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&settings.actions_, STDERR_FILENO + 1);
  pid_t pid = -1;
  if (rc == 0) rc = spawn_shell(command, settings, pid);
  close_quietly(write_fd);
  if (rc != 0) {
    error = trv_format("unable to create process [%s]: %s", process->command_line.c_str(), c_error_text(rc).c_str());
    return FAIL;
  }
  process->pid = pid;
  return SUCCEED;
}

pipe_state output_waiting(command_process& process, int wait_ms, size_t& waiting) {
  waiting = 0;
  pollfd watch{process.read_fd, POLLIN, 0};
  const int ready = poll(&watch, 1, wait_ms);
  int available = 0;
  if (ioctl(process.read_fd, FIONREAD, &available) != 0) return pipe_state::closed;
  if (available > 0) {
    waiting = static_cast<size_t>(available);
    return pipe_state::open;
  }
  // Readable with nothing to read, or hung up: every writer is gone.
  if (ready > 0 && watch.revents != 0) return pipe_state::closed;
  return pipe_state::open;
}

int read_output(command_process& process, char* buffer, size_t size, size_t& got, std::string& error) {
  for (;;) {
    const ssize_t n = read(process.read_fd, buffer, size);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return SUCCEED;
    }
    if (errno != EINTR) {
      error = c_error_text(errno);
      return FAIL;
    }
  }
}

bool wait_command_end(command_process& process, int wait_ms) {
  using namespace std::chrono;
  const auto end = steady_clock::now() + milliseconds(wait_ms);
  for (;;) {
    // WNOWAIT leaves the shell unreaped until the group has been ended.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return true;
    } else if (info.si_pid == process.pid) {
      return true;
    }
    const auto now = steady_clock::now();
    if (now >= end) return false;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(milliseconds(5), end - now));
  }
}

int start_detached_command(const char* command, std::string& error) {
  // The command runs in a session of its own under a shell of its own, started in
  // the background by an intermediate shell that ends at once and is reaped here:
  // no zombie is left and nothing ties the command to the agent.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    error = c_error_text(errno);
    return FAIL;
  }
  spawn_settings settings;
  int rc = settings.prepare(POSIX_SPAWN_SETSID);
  for (int fd = STDIN_FILENO; rc == 0 && fd <= STDERR_FILENO; ++fd) {
    rc = posix_spawn_file_actions_adddup2(&settings.actions_, null_fd, fd);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&settings.actions_, STDERR_FILENO + 1);

  // The command is handed over as the inner shell's argument, never pasted into
  // the outer shell's text.
  char arg0[] = "sh";
  char arg1[] = "-c";
  char script[] = "/bin/sh -c \"$1\" &";
  char arg3[] = "sh";
  char* argv[] = {arg0, arg1, script, arg3, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, SHELL, &settings.actions_, &settings.attr_, argv, environ);
  close(null_fd);
  if (rc != 0) {
    error = c_error_text(rc);
    return FAIL;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return SUCCEED;
}
