// Commands on Linux: /bin/sh -c under a keeper process of its own. The keeper leads
// the command's process group and is a child subreaper: a process of the command
// whose parent ends is handed to the keeper instead of to init, even when it left
// the group or the session (setsid). So every process the command started stays
// below the keeper until the end of the run, when all of them are killed and the
// keeper with them. Children get only standard input, output and error: every other
// descriptor is closed in them, whatever flags the rest of the agent opened it with.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "command_platform.h"
#include "process_tree.h"
#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/log.h"

extern char** environ;

struct command_process {
  std::string command_line;
  pid_t keeper = -1;  // the shell's parent; also the id of the command's process group
  int read_fd = -1;   // the command's output
  int ended_fd = -1;  // reaches its end once the shell has ended
};

namespace {

constexpr const char* SHELL = "/bin/sh";
// Passes over the process tree when the command ends; each kills what it finds.
constexpr int kKillPasses = 50;

void close_quietly(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// What the keeper and the shell need, prepared before the fork: after it only
// async-signal-safe calls may be made in the child of a threaded program.
struct keeper_plan {
  char arg0[3] = "sh";
  char arg1[3] = "-c";
  char* argv[4];
  int output_fd;     // the write end of the output pipe
  int ended_fd;      // the write end of the pipe that tells the shell's end
  int highest_fd;    // descriptors up to here are closed in the shell
  pid_t agent;       // the keeper ends when this process is gone
};

void reset_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);
}

[[noreturn]] void run_shell(const keeper_plan& plan) {
  dup2(plan.output_fd, STDOUT_FILENO);
  dup2(plan.output_fd, STDERR_FILENO);
  if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
    for (int fd = STDERR_FILENO + 1; fd <= plan.highest_fd; ++fd) close(fd);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(SHELL, plan.argv, environ);
  _exit(127);
}

// The keeper: starts the shell, tells the agent whether it could (an errno value, 0
// for started), closes `ended_fd` when the shell ends, and reaps every process that
// ends below it. It ends by itself once none is left.
[[noreturn]] void run_keeper(const keeper_plan& plan) {
  reset_signals();
  setpgid(0, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Should the agent end abruptly, the keeper does not stay behind it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != plan.agent) _exit(1);

  const pid_t shell = fork();
  if (shell == 0) run_shell(plan);
  const int started = shell < 0 ? errno : 0;
  (void)!write(plan.ended_fd, &started, sizeof(started));
  if (shell < 0) _exit(1);
  close(plan.output_fd);

  for (;;) {
    int status;
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended == shell) close(plan.ended_fd);
    if (ended < 0 && errno != EINTR) _exit(0);  // no process left below the keeper
  }
}

int highest_descriptor() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536) {
    return 65535;
  }
  return static_cast<int>(limit.rlim_cur) - 1;
}

// Forks the keeper with every signal blocked, so that none of the agent's handlers
// runs in it before it has reset them.
pid_t fork_keeper(const keeper_plan& plan) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = fork();
  if (pid == 0) run_keeper(plan);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = fork_error;
  return pid;
}

// Spawn settings of detached commands: default signal handling and an empty signal
// mask (the agent blocks its stop signals and may ignore others).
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

}  // namespace

std::string shell_command_line(const char* command) { return trv_format("%s -c \"%s\"", SHELL, command); }

void command_process_deleter::operator()(command_process* process) const {
  if (process->keeper > 0) {
    // The keeper has not been reaped yet, so its id still names it and cannot have
    // been given to another process. Everything below it goes first, the command's
    // process group with whatever left it: the keeper, which leads the group, must
    // live until then, or the processes that left the group would go to init.
    int status;
    if (waitpid(process->keeper, &status, WNOHANG) != process->keeper) {
      if (!kill_descendants(process->keeper, kKillPasses)) {
        write_log(LEVEL_ERROR, "failed to terminate job [%s]: processes keep starting", process->command_line.c_str());
      }
      kill(process->keeper, SIGKILL);
      while (waitpid(process->keeper, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  close_quietly(process->read_fd);
  close_quietly(process->ended_fd);
  delete process;
}

int start_command(const char* command, command_process_ptr& process, std::string& error) {
  process.reset(new command_process);
  process->command_line = shell_command_line(command);

  int output[2], ended[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    error = trv_format("unable to create a pipe: %s", c_error_text(errno).c_str());
    return FAIL;
  }
  process->read_fd = output[0];
  if (pipe2(ended, O_CLOEXEC) != 0) {
    error = trv_format("unable to create a pipe: %s", c_error_text(errno).c_str());
    close(output[1]);
    return FAIL;
  }
  process->ended_fd = ended[0];

  keeper_plan plan;
  plan.argv[0] = plan.arg0;
  plan.argv[1] = plan.arg1;
  plan.argv[2] = const_cast<char*>(command);
  plan.argv[3] = nullptr;
  plan.output_fd = output[1];
  plan.ended_fd = ended[1];
  plan.highest_fd = highest_descriptor();
  plan.agent = getpid();

  const pid_t keeper = fork_keeper(plan);
  const int fork_error = errno;
  close(output[1]);
  close(ended[1]);
  if (keeper < 0) {
    error = trv_format("unable to create process [%s]: %s", process->command_line.c_str(),
                       c_error_text(fork_error).c_str());
    return FAIL;
  }
  process->keeper = keeper;

  // The keeper says at once whether the shell started.
  int started = 0;
  ssize_t got;
  while ((got = read(process->ended_fd, &started, sizeof(started))) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof(started)) || started != 0) {
    error = trv_format("unable to create process [%s]: %s", process->command_line.c_str(),
                       c_error_text(got == static_cast<ssize_t>(sizeof(started)) ? started : ECHILD).c_str());
    return FAIL;
  }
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
  // The keeper closes its end of the pipe when the shell ends (or when it ends itself).
  pollfd watch{process.ended_fd, POLLIN, 0};
  const int ready = poll(&watch, 1, wait_ms);
  return ready != 0;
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
