#include "log_reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "trv/common.h"
#include "trv/encoding.h"
#include "trv/log.h"

namespace {

// One read buffer per thread, allocated at its first log read and kept until
// release_log_read_buffer() (a plain pointer: with the Windows runtime, a thread_local
// object destroyed at the end of its thread can make the process hang later in exit()).
thread_local char* t_read_buffer = nullptr;

char* thread_read_buffer() {
  if (t_read_buffer == nullptr) t_read_buffer = new char[TRV_LOG_READ_SIZE + 1];
  return t_read_buffer;
}

bool pattern_at(const char* p, std::string_view pattern) {
  return std::memcmp(p, pattern.data(), pattern.size()) == 0;
}

// Single-byte text: the first LF or CR, found with memchr (the common case by far).
const char* find_narrow_line_end(const char* start, const char** next, const char* end) {
  const size_t length = static_cast<size_t>(end - start);
  const char* lf = static_cast<const char*>(std::memchr(start, '\n', length));
  const char* limit = lf != nullptr ? lf : end;
  const char* cr = static_cast<const char*>(std::memchr(start, '\r', static_cast<size_t>(limit - start)));
  if (cr == nullptr) {
    if (lf == nullptr) return nullptr;
    *next = lf + 1;
    return lf;
  }
  // CR LF ends after the LF; a lone CR (also the last byte read) after itself.
  *next = cr + 1 < end && cr[1] == '\n' ? cr + 2 : cr + 1;
  return cr;
}

// The line as the value text: converted from its encoding, or the bytes unchanged.
// The bytes must be followed by a writable byte, which becomes a terminator while
// the text is used.
class line_text {
 public:
  line_text(char* start, char* end, const std::string& encoding) : end_(end), saved_(*end) {
    if (!encoding.empty()) {
      converted_ = convert_to_utf8(start, static_cast<size_t>(end - start), encoding.c_str());
      text_ = converted_.c_str();
    } else {
      *end = '\0';
      text_ = start;
    }
  }
  ~line_text() { *end_ = saved_; }
  const char* c_str() const { return text_; }

 private:
  char* end_;
  char saved_;
  std::string converted_;
  const char* text_;
};

// Most lines of a log do not match. For a plain pattern over single-byte text, one
// search over the block finds the next place where a match begins, and the lines
// before it are passed without matching each of them: a line that matches on its
// own holds a match in the block too, so no search from an earlier line passes over
// it. A hit is only a candidate, though: newline-sensitive matching keeps "." and
// non-matching lists within a line, but "\s", "[[:space:]]" or "[[:cntrl:]]" match
// the line end, so a match can begin in one line and end in the next. The line of a
// hit is therefore matched again on its own. This holds as long as the lines end in
// LF alone and hold no NUL byte (which would end the text early).
// When every match must contain a run of plain characters ("timed out" in
// "ERROR.*timed out"), the search looks for that run with a byte search, which is
// many times faster than the matcher, and only its lines are matched.
class block_matcher {
 public:
  enum class verdict { unknown, candidate, does_not_match };

  block_matcher(const log_check_run& run, char* block, char* end)
      : pattern_(run.pattern.c_str()) {
    if (run.pattern.empty() || run.pattern[0] == '@' || !run.encoding.empty() ||
        run.pattern.find('\n') != std::string::npos) {
      return;
    }
    char* last_lf = end;
    while (last_lf > block && last_lf[-1] != '\n') last_lf--;
    if (last_lf == block) return;
    region_end_ = last_lf - 1;  // the last complete line ends here; its LF becomes the terminator
    const size_t length = static_cast<size_t>(region_end_ - block);
    if (std::memchr(block, '\r', length) != nullptr || std::memchr(block, '\0', length) != nullptr) return;
    literal_ = trv_regexp_required_literal(pattern_);
    if (!literal_.empty()) literal_searcher_.emplace(literal_.begin(), literal_.end());
    active_ = true;
  }

  // The searcher refers to literal_: the matcher stays where it was made.
  block_matcher(const block_matcher&) = delete;
  block_matcher& operator=(const block_matcher&) = delete;

  // What the pattern says about the line [start, line_end).
  verdict judge(const char* start, const char* line_end) {
    if (!active_ || line_end > region_end_) return verdict::unknown;
    if (next_match_ == nullptr || next_match_ < start) search_from(start);
    return next_match_ < line_end ? verdict::candidate : verdict::does_not_match;
  }

 private:
  void search_from(const char* start) {
    const char* found;
    if (literal_searcher_.has_value()) {
      const char* const end = region_end_;
      const char* hit = std::search(start, end, *literal_searcher_);
      found = hit != end ? hit : nullptr;
    } else {
      const char saved = *region_end_;
      *region_end_ = '\0';
      found = trv_regexp_find(start, pattern_, nullptr);
      *region_end_ = saved;
    }
    next_match_ = found != nullptr ? found : region_end_ + 1;
  }

  const char* pattern_;
  std::string literal_;
  std::optional<std::boyer_moore_horspool_searcher<std::string::const_iterator>> literal_searcher_;
  char* region_end_ = nullptr;
  const char* next_match_ = nullptr;
  bool active_ = false;
};

enum class line_outcome { not_matched, stored, refused };

// Matches one line and stores its value at `position`.
line_outcome handle_line(log_check_run& run, const char* text, uint64_t position, const int* mtime,
                         uint64_t* lastlogsize_sent, int* mtime_sent) {
  const regexp_list empty_list;
  const regexp_list& regexps = run.regexps != nullptr ? *run.regexps : empty_list;
  std::string output;
  // Without a template the value is the line itself: the match needs no groups.
  const bool wants_output = !run.output_template.empty();
  if (regexp_list_match_output(regexps, text, run.pattern.c_str(), TRV_MATCH_CASE, run.output_template.c_str(),
                               wants_output ? &output : nullptr) != SUCCEED) {
    return line_outcome::not_matched;
  }
  if (run.sink(wants_output ? output.c_str() : text, position, mtime) != SUCCEED) return line_outcome::refused;
  if (lastlogsize_sent != nullptr) *lastlogsize_sent = position;
  if (mtime_sent != nullptr && mtime != nullptr) *mtime_sent = *mtime;
  run.send_budget--;
  return line_outcome::stored;
}

}  // namespace

void release_log_read_buffer() {
  delete[] t_read_buffer;
  t_read_buffer = nullptr;
}

const char* find_line_end(const char* start, const char** next, const char* end, std::string_view cr,
                          std::string_view lf, size_t width) {
  if (width == 1) return find_narrow_line_end(start, next, end);
  for (const char* p = start; p + width <= end; p += width) {
    if (pattern_at(p, lf)) {
      *next = p + width;
      return p;
    }
    if (pattern_at(p, cr)) {
      *next = p + 2 * width <= end && pattern_at(p + width, lf) ? p + 2 * width : p + width;
      return p;
    }
  }
  return nullptr;
}

int read_log_lines(log_file& file, log_check_run& run, uint64_t& lastlogsize, const int* mtime,
                   uint64_t* lastlogsize_sent, int* mtime_sent, int& in_big_record, int& incomplete,
                   std::string& error) {
  const line_ending_pattern ending = line_ending_for_encoding(run.encoding.c_str());
  char* buffer = thread_read_buffer();
  std::string system_error;

  while (run.may_go_on()) {
    uint64_t offset = 0;
    if (file.tell(offset, system_error) != SUCCEED) {
      error = trv_format("Cannot set position to 0 in file: %s", system_error.c_str());
      in_big_record = 0;
      return FAIL;
    }
    const int64_t got = file.read(buffer, TRV_LOG_READ_SIZE, system_error);
    if (got < 0) {
      error = trv_format("Cannot read from file: %s", system_error.c_str());
      in_big_record = 0;
      return FAIL;
    }
    if (got == 0) return SUCCEED;

    char* const end = buffer + got;
    const char* next = nullptr;
    const char* line_end = find_line_end(buffer, &next, end, ending.cr, ending.lf, ending.width);

    if (line_end == nullptr) {
      incomplete = 1;
      if (static_cast<size_t>(got) < TRV_LOG_READ_SIZE) {
        lastlogsize = offset;  // an unfinished last line, read again once it ends
        return SUCCEED;
      }
      const uint64_t block_end = offset + static_cast<uint64_t>(got);
      if (in_big_record == 0) {
        line_outcome outcome;
        {
          const line_text text(buffer, end, run.encoding);
          write_log(LEVEL_WARNING,
                    "Logfile contains a large record: \"%.64s\" (showing only the first 64 characters). Only the "
                    "first 256 kB will be analyzed, the rest will be ignored while Tarvos agent is running.",
                    text.c_str());
          outcome = handle_line(run, text.c_str(), block_end, mtime, lastlogsize_sent, mtime_sent);
        }
        run.analyse_budget--;
        if (outcome == line_outcome::refused) {
          run.refused = true;
          return SUCCEED;  // the record is read again once the buffer has room
        }
        lastlogsize = block_end;
        in_big_record = 1;
      } else {
        lastlogsize = block_end;  // more of a large record: skipped
      }
      continue;
    }

    char* line_start = buffer;
    block_matcher matcher(run, buffer, end);
    while (line_end != nullptr) {
      incomplete = 0;
      if (!run.may_go_on()) return SUCCEED;
      const uint64_t position = offset + static_cast<uint64_t>(next - buffer);

      if (in_big_record == 1) {
        // The tail of a large record: skipped up to its line ending.
        lastlogsize = position;
        in_big_record = 0;
      } else {
        const block_matcher::verdict known = matcher.judge(line_start, line_end);
        line_outcome outcome;
        if (known == block_matcher::verdict::does_not_match) {
          outcome = line_outcome::not_matched;
        } else {
          const line_text text(line_start, const_cast<char*>(line_end), run.encoding);
          outcome = handle_line(run, text.c_str(), position, mtime, lastlogsize_sent, mtime_sent);
        }
        run.analyse_budget--;
        if (outcome == line_outcome::refused) {
          // lastlogsize stays before this line, and no later line may move it past:
          // the reading of this check ends here.
          run.refused = true;
          return SUCCEED;
        }
        lastlogsize = position;
      }
      line_start = buffer + (next - buffer);
      line_end = find_line_end(line_start, &next, end, ending.cr, ending.lf, ending.width);
    }
    if (line_start < end) incomplete = 1;

    if (file.seek(lastlogsize, system_error) != SUCCEED) {
      error = trv_format("Cannot set position to %" PRIu64 " in file: %s", lastlogsize, system_error.c_str());
      return FAIL;
    }
  }
  return SUCCEED;
}

namespace {

// The body of process_log: the open file and its status, "skip" mode, the start
// position, the lines.
int read_from_position(log_check_run& run, const char* filename, log_position& position, uint64_t* lastlogsize_sent,
                       int* mtime_sent, std::string& error, const log_file_check& still_listed) {
  std::string system_error;
  log_file file;
  if (file.open(filename, system_error) != SUCCEED) {
    error = trv_format("Cannot open file \"%s\": %s", filename, system_error.c_str());
    return FAIL;
  }
  log_file_status status;
  if (file.status(status, system_error) != SUCCEED) {
    error = trv_format("Cannot obtain information for file \"%s\": %s", filename, system_error.c_str());
    return FAIL;
  }
  if (!status.is_regular) {
    error = trv_format("\"%s\" is not a regular file.", filename);
    return FAIL;
  }
  if (still_listed && !still_listed(file, status)) return TRV_LOG_FILE_REPLACED;
  if (position.mtime) position.mtime = status.mtime;

  if (position.lastlogsize == status.size) {
    position.skip_old_data = 0;
    return SUCCEED;
  }
  uint64_t start = position.lastlogsize;
  if (position.skip_old_data == 1) {
    start = status.size;
    write_log(LEVEL_DEBUG, "skipping old data in filename:'%s' to lastlogsize:%" PRIu64, filename, start);
  }
  if (start > status.size) start = 0;  // the file has shrunk: it is read again from its start

  if (file.seek(start, system_error) != SUCCEED) {
    error = trv_format("Cannot set position to %" PRIu64 " in file \"%s\": %s", start, filename,
                       system_error.c_str());
    return FAIL;
  }
  position.lastlogsize = start;
  position.skip_old_data = 0;
  const int* mtime = position.mtime ? &*position.mtime : nullptr;
  int ret = read_log_lines(file, run, position.lastlogsize, mtime, lastlogsize_sent, mtime_sent,
                           position.in_big_record, position.incomplete, error);
  if (file.close(system_error) != SUCCEED) {
    error = trv_format("Cannot close file \"%s\": %s", filename, system_error.c_str());
    ret = FAIL;
  }
  return ret;
}

}  // namespace

int process_log(log_check_run& run, const char* filename, log_position& position, uint64_t* lastlogsize_sent,
                int* mtime_sent, std::string& error, const log_file_check& still_listed) {
  write_log(LEVEL_DEBUG, "In %s() filename:'%s' lastlogsize:%" PRIu64 " mtime:%d", __func__, filename,
            position.lastlogsize, position.mtime.value_or(0));
  const int ret = read_from_position(run, filename, position, lastlogsize_sent, mtime_sent, error, still_listed);
  write_log(LEVEL_DEBUG, "End of %s() filename:'%s' lastlogsize:%" PRIu64 " mtime:%d ret:%s", __func__, filename,
            position.lastlogsize, position.mtime.value_or(0), trv_status_name(ret));
  return ret;
}
