/*
 * Gives the log its files, standard streams and event log on Windows. File names and messages
 * arrive as UTF-8 and are widened for the wide-character calls. The file functions keep no state,
 * while the redirections replace the process's own stream descriptors. The event log functions
 * share one handle: open fills it, write reports through it and close releases it, so they are
 * called in that order.
 */
#include "log_platform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "message_cut.h"
#include "trv/common.h"
#include "trv/error_text.h"
#include "trv/log.h"
#include "trv/win32/wide_text.h"

bool log_file_size(const std::string& name, uint64_t& size) {
  struct _stat64 info {};
  if (_wstat64(utf8_to_wide(name.c_str()).c_str(), &info) != 0) return false;
  size = static_cast<uint64_t>(info.st_size);
  return true;
}

int log_file_rename(const std::string& from, const std::string& to) {
  // errno is read only after a failed rename, since a successful call need not reset it.
  return _wrename(utf8_to_wide(from.c_str()).c_str(), utf8_to_wide(to.c_str()).c_str()) == 0 ? 0 : errno;
}

void log_file_remove(const std::string& name) { _wunlink(utf8_to_wide(name.c_str()).c_str()); }

const char* null_device() { return "NUL"; }

void redirect_std_streams(const std::string& file_name) {
  const char* target = file_name.empty() ? null_device() : file_name.c_str();
  int out = -1;
  if (file_name.empty()) {
    out = _open(target, _O_WRONLY);
  } else {
    // Shared for deletion too: the streams stay open on the log file, and rotation
    // must still be able to rename it.
    HANDLE file = CreateFileW(utf8_to_wide(target).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      // On success the descriptor owns the handle, and closing the descriptor closes both;
      // CloseHandle is therefore needed only when the conversion fails.
      out = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_APPEND);
      if (out == -1) CloseHandle(file);
    } else {
      // CreateFileW reports through GetLastError and leaves errno alone, so the message below
      // needs a value set here.
      errno = EACCES;
    }
  }
  if (out == -1) {
    trv_print_error("cannot open \"%s\": %s", target, c_error_text(errno).c_str());
    exit(EXIT_FAILURE);
  }
  // Text still buffered must reach the old destination before the descriptor changes under the
  // stream.
  fflush(stdout);
  if (_dup2(out, _fileno(stdout)) == -1) {
    trv_print_error("cannot redirect stdout to \"%s\": %s", target, c_error_text(errno).c_str());
  }
  fflush(stderr);
  if (_dup2(out, _fileno(stderr)) == -1) {
    trv_print_error("cannot redirect stderr to \"%s\": %s", target, c_error_text(errno).c_str());
  }
  // Each successful _dup2 made a duplicate that stays open, so this extra descriptor can go.
  _close(out);

  const int in = _open(null_device(), _O_RDONLY);
  if (in == -1) {
    trv_print_error("cannot open \"%s\": %s", null_device(), c_error_text(errno).c_str());
    exit(EXIT_FAILURE);
  }
  if (_dup2(in, _fileno(stdin)) == -1) {
    trv_print_error("cannot redirect stdin to \"%s\": %s", null_device(), c_error_text(errno).c_str());
  }
  _close(in);
}

int redirect_stderr_to_stdout() { return _dup2(_fileno(stdout), _fileno(stderr)) == -1 ? errno : 0; }

namespace {

HANDLE g_event_source = nullptr;

// Event identifier 1 of the agent's message table: "%1 %2\r\n".
constexpr DWORD kMessageId = 1;

// The event log refuses (and so loses) an event whose insertion string has more
// characters than this. The thread part and the message together stay within it.
constexpr size_t kMaxEventStringChars = 31839;

}  // namespace

void system_log_open(const std::string& source) {
  g_event_source = RegisterEventSourceW(nullptr, utf8_to_wide(source.c_str()).c_str());
}

void system_log_write(int level, long thread_id, const std::string& message) {
  WORD type = EVENTLOG_INFORMATION_TYPE;
  if (level == LEVEL_CRITICAL || level == LEVEL_ERROR) {
    type = EVENTLOG_ERROR_TYPE;
  } else if (level == LEVEL_WARNING) {
    type = EVENTLOG_WARNING_TYPE;
  }
  std::string thread_text = trv_format("[%li]: ", thread_id);
  if (thread_text.size() > 19) thread_text.resize(19);
  // Thread 1234 gives "[1234]: ", 8 characters, which leaves 31839 - 8 = 31831 units for the
  // message. The prefix is plain ASCII, so its byte count equals its UTF-16 length.
  const std::string text = fit_message_to_utf16_units(message, kMaxEventStringChars - thread_text.size());
  const std::wstring strings[2] = {utf8_to_wide(thread_text.c_str()), utf8_to_wide(text.c_str())};
  // These pointers borrow from strings, which must outlive the ReportEventW call.
  const wchar_t* inserts[2] = {strings[0].c_str(), strings[1].c_str()};
  ReportEventW(g_event_source, type, 0, kMessageId, nullptr, 2, 0, inserts, nullptr);
}

void system_log_close() {
  if (g_event_source != nullptr) DeregisterEventSource(g_event_source);
  g_event_source = nullptr;
}
