/*
 * Filters messages by level, formats them and sends them to a file, the console or the system log;
 * until open_log sets one of these types they go to trv_print_error. Settings and the lock live in
 * one shared log_state. File writes check rotation first, under the same lock, and rotation also
 * points stdout and stderr at the current file. close_log releases what open_log acquired.
 */
#include "trv/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "log_platform.h"
#include "message_cut.h"
#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/files.h"
#include "trv/local_time.h"
#include "trv/platform.h"
#include "trv/threads.h"

namespace {

constexpr size_t kMaxMessageLength = 65535;
constexpr uint64_t kBytesPerMegabyte = 1048576;

struct log_state {
  int type = LOGTO_UNDEFINED;
  int level = LEVEL_WARNING;
  std::string file_name;
  uint64_t size_limit = 0;  // bytes; 0: never rotate
  // The maximum means the streams were not redirected yet: any real size is smaller, so the first
  // check redirects them.
  uint64_t last_size = std::numeric_limits<uint64_t>::max();
  trv_mutex lock;
  std::string event_source = "Tarvos Agent";
};

log_state& state() {
  // Built on first use, so logging also works from constructors of static objects elsewhere.
  static log_state s;
  return s;
}

const char* level_prefix(int level) {
  switch (level) {
    case LEVEL_CRITICAL: return "ERROR: ";
    case LEVEL_ERROR: return "Error: ";
    case LEVEL_WARNING: return "Warning: ";
    case LEVEL_DEBUG: return "DEBUG: ";
    case LEVEL_TRACE: return "TRACE: ";
    default: return "";
  }
}

std::string line_prefix() {
  const local_time now = get_local_time();
  // Thread 1234 at 14:05:07 and 42 ms gives "  1234:", the date, then ":140507.042 ".
  return trv_format("%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld ", trv_thread_id(), now.year, now.month, now.day,
                    now.hour, now.minute, now.second, now.millisecond);
}

// Runs with the lock held, so that no line is written while the file moves.
void rotate_if_needed() {
  log_state& s = state();
  // Without a limit the size is not watched; last_size only marks that the one redirection is
  // done.
  if (s.size_limit == 0) {
    if (s.last_size == std::numeric_limits<uint64_t>::max()) {
      s.last_size = 0;
      redirect_std_streams(s.file_name);
    }
    return;
  }

  uint64_t size = 0;
  if (!log_file_size(s.file_name, size)) return;

  // With a 1 MB limit a file of 1048576 bytes stays and one of 1048577 is moved.
  if (size > s.size_limit) {
    std::string old_name = s.file_name + ".old";
    if (old_name.size() > MAX_LOG_FILE_NAME) old_name.resize(MAX_LOG_FILE_NAME);
    log_file_remove(old_name);
    if (const int error = log_file_rename(s.file_name, old_name); error != 0) {
      // Mode "w" empties the file, so the limit holds even when the move fails. The reason is
      // written directly because write_log would take the lock already held here.
      if (FILE* file = trv_fopen(s.file_name.c_str(), "w")) {
        fprintf(file, "%scannot rename log file \"%s\" to \"%s\": %s\n", line_prefix().c_str(), s.file_name.c_str(),
                old_name.c_str(), c_error_text(error).c_str());
        fprintf(file,
                "%sLogfile \"%s\" size reached configured limit LogFileSize but moving it to \"%s\" failed. "
                "The logfile was truncated.\n",
                line_prefix().c_str(), s.file_name.c_str(), old_name.c_str());
        fclose(file);
        size = 0;
      }
    } else {
      size = 0;
    }
  }

  // A smaller size means the file was moved, emptied or replaced, perhaps by another program, and
  // the streams may still point at the old one. After a rotation from 1048600 bytes, 0 < 1048600
  // redirects; the next check, at 120 bytes, compares with 0 and does not.
  if (size < s.last_size) redirect_std_streams(s.file_name);
  s.last_size = size;
}

void write_to_file(const std::string& message) {
  log_state& s = state();
  TRV_LOCK(&s.lock);
  rotate_if_needed();
  // Opening by name for every line means no handle stays on a renamed file. If the open fails, the
  // line is dropped.
  if (FILE* file = trv_fopen(s.file_name.c_str(), "a")) {
    fprintf(file, "%s%s\n", line_prefix().c_str(), message.c_str());
    fclose(file);
  }
  TRV_UNLOCK(&s.lock);
}

void write_to_console(const std::string& message) {
  log_state& s = state();
  TRV_LOCK(&s.lock);
  fprintf(stdout, "%s%s\n", line_prefix().c_str(), message.c_str());
  fflush(stdout);
  TRV_UNLOCK(&s.lock);
}

}  // namespace

void set_log_event_source(const char* name) { state().event_source = name; }

bool log_level_enabled(int level) {
  // Information passes whatever level is configured; the others must lie between LEVEL_CRITICAL
  // and that level.
  return level == LEVEL_INFORMATION || (level >= LEVEL_CRITICAL && level <= state().level);
}

void open_log(int type, int level, const char* file_name, int file_size_mb) {
  log_state& s = state();
  s.type = type;
  s.level = level;

  switch (type) {
    case LOGTO_SYSTEM:
      system_log_open(s.event_source);
      break;
    case LOGTO_CONSOLE:
      if (trv_lock_create(&s.lock, TRV_MUTEX_LOG) != SUCCEED) {
        trv_print_error("unable to create mutex for standard output");
        exit(EXIT_FAILURE);
      }
      // Flushed first, so pending text still reaches the old stderr.
      fflush(stderr);
      if (const int error = redirect_stderr_to_stdout(); error != 0) {
        trv_print_error("cannot redirect stderr to stdout: %s", c_error_text(error).c_str());
      }
      break;
    case LOGTO_FILE: {
      const std::string name = file_name != nullptr ? file_name : "";
      if (name.size() > MAX_LOG_FILE_NAME) {
        trv_print_error("too long path for logfile");
        exit(EXIT_FAILURE);
      }
      if (trv_lock_create(&s.lock, TRV_MUTEX_LOG) != SUCCEED) {
        trv_print_error("unable to create mutex for log file");
        exit(EXIT_FAILURE);
      }
      // Opened only to create the file and prove it can be written, so a bad path stops the
      // program at startup rather than losing lines later.
      FILE* file = trv_fopen(name.c_str(), "a");
      if (file == nullptr) {
        trv_print_error("unable to open log file [%s]: %s", name.c_str(), c_error_text(errno).c_str());
        exit(EXIT_FAILURE);
      }
      fclose(file);
      s.file_name = name;
      // 0 turns rotation off; 1 gives 1048576 bytes.
      s.size_limit = static_cast<uint64_t>(file_size_mb) * kBytesPerMegabyte;
      s.last_size = std::numeric_limits<uint64_t>::max();
      break;
    }
    default:
      break;
  }
}

void close_log() {
  log_state& s = state();
  if (s.type == LOGTO_SYSTEM) {
    // The lock is destroyed only for the types whose open_log branch created it.
    system_log_close();
  } else if (s.type == LOGTO_FILE || s.type == LOGTO_CONSOLE) {
    trv_lock_destroy(&s.lock);
  }
}

// Lets a caller rotate the file and redirect the streams without writing a line.
void check_log_rotation() {
  log_state& s = state();
  if (s.type != LOGTO_FILE) return;
  TRV_LOCK(&s.lock);
  rotate_if_needed();
  TRV_UNLOCK(&s.lock);
}

void write_log_v(int level, const char* format, va_list args) {
  // Checked before formatting, so a disabled message costs almost nothing.
  if (!log_level_enabled(level)) return;
  std::string message = trv_vformat(format, args);
  if (message.size() > kMaxMessageLength) message.resize(utf8_prefix_length(message, kMaxMessageLength));

  log_state& s = state();
  switch (s.type) {
    case LOGTO_FILE:
      write_to_file(message);
      break;
    case LOGTO_CONSOLE:
      write_to_console(message);
      break;
    case LOGTO_SYSTEM:
      system_log_write(level, trv_thread_id(), message);
      break;
    default:
      TRV_LOCK(&s.lock);
      // Only this path spells out the level; file and console lines carry thread and time, and the
      // system log gets a priority.
      trv_print_error("%s%s", level_prefix(level), message.c_str());
      TRV_UNLOCK(&s.lock);
      break;
  }
}

void write_log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_log_v(level, format, args);
  va_end(args);
}

int log_type_from_text(const char* text) {
  // The match is exact and case-sensitive: "File", like null, gives LOGTO_UNDEFINED.
  const std::string type = text != nullptr ? text : "";
  if (type == "system") return LOGTO_SYSTEM;
  if (type == "file") return LOGTO_FILE;
  if (type == "console") return LOGTO_CONSOLE;
  return LOGTO_UNDEFINED;
}

// Checks the settings without opening anything. Each refusal is reported through write_log, so it
// goes wherever the log points at that moment.
int check_log_type(const char* log_type_text, const char* log_file, bool console_allowed) {
  switch (log_type_from_text(log_type_text)) {
    case LOGTO_UNDEFINED:
      write_log(LEVEL_CRITICAL, "invalid \"LogType\" configuration parameter: '%s'",
                log_type_text != nullptr ? log_type_text : "");
      return FAIL;
    case LOGTO_CONSOLE:
      if (!console_allowed) {
        write_log(LEVEL_CRITICAL,
                  "\"LogType\" \"console\" parameter can only be used with the -f (--foreground) command line option");
        return FAIL;
      }
      return SUCCEED;
    case LOGTO_FILE:
      if (log_file == nullptr || *log_file == '\0') {
        write_log(LEVEL_CRITICAL, "\"LogType\" \"file\" parameter requires \"LogFile\" parameter to be set");
        return FAIL;
      }
      return SUCCEED;
    default:
      return SUCCEED;
  }
}
