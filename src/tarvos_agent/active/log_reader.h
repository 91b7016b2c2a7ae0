// Reading one log file from a position: lines found in 256 KB blocks, converted from
// their encoding, matched, turned into values, with the position kept just after the
// last line handled (or at the start of an unfinished line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "log_file_access.h"
#include "trv/regexp.h"
#include "trv/stop_request.h"

// The bytes of one read: 256 KB. The thread's buffer holds one more for a terminator.
constexpr size_t TRV_LOG_READ_SIZE = 256 * 1024;

// Stores one matched line as a value at the position just after it (mtime is given
// for logrt items only); FAIL when the value buffer refused it.
using log_value_sink = std::function<int(const char* value, uint64_t lastlogsize, const int* mtime)>;

// What stays the same for all files of one check, and the budgets they share.
struct log_check_run {
  unsigned char flags = 0;  // TRV_AI_LOG or TRV_AI_LOGRT
  std::string pattern;      // plain expression, "@name" or empty
  std::string encoding;     // upper case, empty for none
  std::string output_template;
  const regexp_list* regexps = nullptr;
  int analyse_budget = 0;  // lines that may still be examined
  int send_budget = 0;     // values that may still be stored
  log_value_sink sink;
  bool refused = false;  // the value buffer refused a line: reading stops for this check

  // True while lines may be read in this check.
  // A stopping agent ends a long read (a large file, a huge record) at once.
  bool may_go_on() const { return analyse_budget > 0 && send_budget > 0 && !refused && !trv_stop_requested(); }
};

// The first line ending in [start, end): its start, with *next just after it; or
// nullptr. cr and lf are the encoding's patterns, width its character size.
const char* find_line_end(const char* start, const char** next, const char* end, std::string_view cr,
                          std::string_view lf, size_t width);

// Reads one file from its position (or from its end in "skip" mode).
// Frees this thread's read buffer; the active-check thread calls it before it ends.
void release_log_read_buffer();

// Tells, from the open file and its status, whether it is still the file that the
// caller listed (a rotation may have put another file under the name since).
using log_file_check = std::function<bool(log_file& file, const log_file_status& status)>;

// process_log's answer when the check found another file under the name: nothing was
// read and nothing of the position changed.
constexpr int TRV_LOG_FILE_REPLACED = 4;

// Where the reading of one file stands: the caller keeps it between reads and
// process_log moves it on.
struct log_position {
  uint64_t lastlogsize = 0;         // just after the last line handled
  std::optional<int> mtime;         // logrt items only: the file's modification time
  unsigned char skip_old_data = 0;  // 1: the read starts at the file's end ("skip" mode)
  int in_big_record = 0;            // 1: within a record longer than one read
  int incomplete = 0;               // 1: the file ends in a line without its end
};

// The file is opened once; its status, its kind (a regular file only) and, with a
// check, its identity are taken from the open file, so that what is read is what was
// checked. mtime_sent is given for logrt items only.
int process_log(log_check_run& run, const char* filename, log_position& position, uint64_t* lastlogsize_sent,
                int* mtime_sent, std::string& error, const log_file_check& still_listed = nullptr);

// Reads lines from the open file's current position while the budgets last.
int read_log_lines(log_file& file, log_check_run& run, uint64_t& lastlogsize, const int* mtime,
                   uint64_t* lastlogsize_sent, int* mtime_sent, int& in_big_record, int& incomplete,
                   std::string& error);
