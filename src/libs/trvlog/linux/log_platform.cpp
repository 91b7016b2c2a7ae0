/*
 * Gives the logger its Linux file, stream and syslog operations. Failures come back as a bool or
 * an errno value where the caller can react. Redirecting the standard streams instead ends the
 * process when a target cannot be opened, while a failed dup2 is only reported.
 */
#include "log_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/log.h"

// On failure size is left untouched, so callers must test the result first.
bool log_file_size(const std::string& name, uint64_t& size) {
  struct stat info {};
  if (stat(name.c_str(), &info) != 0) return false;
  size = static_cast<uint64_t>(info.st_size);
  return true;
}

int log_file_rename(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void log_file_remove(const std::string& name) { unlink(name.c_str()); }

const char* null_device() { return "/dev/null"; }

void redirect_std_streams(const std::string& file_name) {
  const char* target = file_name.empty() ? null_device() : file_name.c_str();
  // O_APPEND sends each write to the current end of the file, so stream output does not overwrite
  // lines the logger adds through its own handle.
  const int out = file_name.empty() ? open(target, O_WRONLY)
                                    : open(target, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (out == -1) {
    trv_print_error("cannot open \"%s\": %s", target, c_error_text(errno).c_str());
    exit(EXIT_FAILURE);
  }
  // Text still buffered must go to the old target; after dup2 it would land in the new one.
  fflush(stdout);
  if (dup2(out, STDOUT_FILENO) == -1) {
    trv_print_error("cannot redirect stdout to \"%s\": %s", target, c_error_text(errno).c_str());
  }
  fflush(stderr);
  if (dup2(out, STDERR_FILENO) == -1) {
    trv_print_error("cannot redirect stderr to \"%s\": %s", target, c_error_text(errno).c_str());
  }
  // The standard descriptors are now their own references to the file, so this one is spare.
  close(out);

  const int in = open(null_device(), O_RDONLY);
  if (in == -1) {
    trv_print_error("cannot open \"%s\": %s", null_device(), c_error_text(errno).c_str());
    exit(EXIT_FAILURE);
  }
  if (dup2(in, STDIN_FILENO) == -1) {
    trv_print_error("cannot redirect stdin to \"%s\": %s", null_device(), c_error_text(errno).c_str());
  }
  close(in);
}

int redirect_stderr_to_stdout() { return dup2(STDOUT_FILENO, STDERR_FILENO) == -1 ? errno : 0; }

namespace {
std::string g_syslog_identity;
}

void system_log_open(const std::string& source) {
  g_syslog_identity = source;  // openlog keeps the pointer
  openlog(g_syslog_identity.c_str(), LOG_PID, LOG_DAEMON);
}

void system_log_write(int level, long thread_id, const std::string& message) {
  // Information, debug and trace messages share LOG_INFO.
  int priority = LOG_INFO;
  if (level == LEVEL_CRITICAL || level == LEVEL_ERROR) {
    priority = LOG_ERR;
  } else if (level == LEVEL_WARNING) {
    priority = LOG_WARNING;
  }
  syslog(priority, "[%li]: %s", thread_id, message.c_str());
}

void system_log_close() { closelog(); }
