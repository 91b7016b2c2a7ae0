#include "log_file_list.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>

#include "trv/common.h"
#include "trv/log.h"
#include "trv/md5.h"
#include "trv/regexp.h"

namespace {

// A list starts with room for a few files and doubles: most items watch one file or a
// handful, and a thousand items each holding room for dozens would take megabytes.
constexpr size_t kListStart = 4;
constexpr size_t kMaxDirectoryLength = 260;

std::string hex_digest(const uint8_t digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; i++) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

void log_file_list_debug(const log_file_list& list) {
  if (list.empty()) {
    write_log(LEVEL_DEBUG, "   file list empty");
    return;
  }
  for (size_t i = 0; i < list.size(); i++) {
    const log_file_record& f = list[i];
    write_log(LEVEL_DEBUG,
              "   nr:%d filename:'%s' mtime:%d size:%" PRIu64 " processed_size:%" PRIu64
              " seq:%d incomplete:%d dev:%" PRIu64 " ino_hi:%" PRIu64 " ino_lo:%" PRIu64 " md5size:%d md5buf:%s",
              static_cast<int>(i), f.filename.c_str(), f.mtime, f.size, f.processed_size, f.seq, f.incomplete, f.dev,
              f.ino_hi, f.ino_lo, f.md5size, hex_digest(f.md5buf).c_str());
  }
}

bool same_identity(const log_file_record& a, const log_file_record& b, int file_id_mode) {
  if (file_id_mode == TRV_FILE_ID_NONE) return true;
  if (a.dev != b.dev || a.ino_lo != b.ino_lo) return false;
  return file_id_mode != TRV_FILE_ID_128 || a.ino_hi == b.ino_hi;
}

// The digest of the first `length` bytes of a file in the new list, for comparing
// with an old digest that covered fewer bytes than the file now has.
int digest_of_prefix(const char* filename, int length, uint8_t digest[16], std::string& error) {
  log_file file;
  std::string system_error;
  if (file.open(filename, system_error) != SUCCEED) {
    error = trv_format("Cannot open file \"%s\": %s", filename, system_error.c_str());
    return FAIL;
  }
  int ret = initial_block_md5(file, length, digest, filename, error);
  if (file.close(system_error) != SUCCEED) {
    error = trv_format("Cannot close file \"%s\": %s", filename, system_error.c_str());
    ret = FAIL;
  }
  return ret;
}

uint64_t wall_clock_ns() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// File systems stamp changes with a coarse clock, so two changes a few milliseconds
// apart can carry the same stamp: what was read within this time of its last change
// is read again at the next check rather than taken as unchanged.
constexpr uint64_t kStillFor = 1000000000;  // ns

// The names in the directory that match the pattern: the item's last listing while
// the directory is unchanged since (same change stamp and identity, and still for a
// while when it was listed), else a new listing. Only a status with a change stamp
// and an identity can tell; elsewhere the directory is listed at every check.
int matching_names(const std::string& directory, const log_file_status& directory_status, const std::string& pattern,
                   log_directory_listing& listing, bool& listed_again, std::string& error) {
  const bool unchanged = directory_status.change_stamp != 0 && directory_status.inode != 0 &&
                         listing.directory == directory && listing.change_stamp == directory_status.change_stamp &&
                         listing.device == directory_status.device && listing.inode == directory_status.inode &&
                         listing.listed_at >= listing.change_stamp + kStillFor;
  listed_again = !unchanged;
  if (unchanged) return SUCCEED;

  listing = log_directory_listing{};
  const uint64_t listed_at = wall_clock_ns();
  std::vector<std::string> names;
  std::string system_error;
  if (log_list_directory(directory.c_str(), names, system_error) != SUCCEED) {
    error = trv_format("Cannot open directory \"%s\" for reading: %s", directory.c_str(), system_error.c_str());
    return FAIL;
  }
  for (std::string& name : names) {
    if (trv_regexp_find(name.c_str(), pattern.c_str(), nullptr)) listing.matching_names.push_back(std::move(name));
  }
  listing.directory = directory;
  listing.change_stamp = directory_status.change_stamp;
  listing.device = directory_status.device;
  listing.inode = directory_status.inode;
  listing.listed_at = listed_at;
  return SUCCEED;
}

// The regular files of the directory whose names match the pattern, modified at or
// after `mtime`. Only the matching entries are looked at: a log folder full of other
// files costs no status call for each of them at every check.
int scan_directory(const std::string& directory, const log_file_status& directory_status, const std::string& pattern,
                   int mtime, log_directory_listing& listing, log_file_list& list, int& file_id_mode,
                   std::string& error) {
  bool listed_again = true;
  if (matching_names(directory, directory_status, pattern, listing, listed_again, error) != SUCCEED) return FAIL;
  // The same directory on the same device: the file system has not changed either.
  if (listed_again && choose_file_id_mode(directory.c_str(), file_id_mode, error) != SUCCEED) {
    listing = log_directory_listing{};
    return FAIL;
  }

  std::string system_error;
  for (const std::string& name : listing.matching_names) {
    const std::string path = directory + name;
    log_file_status status;
    if (log_file_stat(path.c_str(), status, system_error) != SUCCEED) {
      write_log(LEVEL_DEBUG, "cannot process entry '%s': %s", path.c_str(), system_error.c_str());
      continue;
    }
    if (status.is_regular && status.mtime >= mtime) add_logfile(list, path.c_str(), status);
  }
  return SUCCEED;
}

// The record of the previous check for the same file, unchanged since: same name,
// size, change stamp and listed identity. Only a status that carries a change stamp
// and an identity can tell this; elsewhere every file is opened again. The file must
// also have been still for a while when its digest was taken.
const log_file_record* unchanged_since_last_check(const log_file_record& record, const log_file_list& previous) {
  if (record.change_stamp == 0 || record.listed_inode == 0) return nullptr;
  for (const log_file_record& old : previous) {
    if (old.filename == record.filename) {
      const bool same = old.size == record.size && old.change_stamp == record.change_stamp &&
                        old.listed_device == record.listed_device && old.listed_inode == record.listed_inode &&
                        old.md5size >= 0 && old.identified_at >= old.change_stamp + kStillFor;
      return same ? &old : nullptr;
    }
  }
  return nullptr;
}

// The files of the list: digest of the initial block and identity. A file unchanged
// since the previous check keeps what that check read, so that watching files that
// do not change costs a listing and not an open, read and digest of each.
int identify_files(log_file_list& list, int file_id_mode, const log_file_list& previous, std::string& error) {
  int ret = SUCCEED;
  for (log_file_record& record : list) {
    if (const log_file_record* old = unchanged_since_last_check(record, previous)) {
      record.md5size = old->md5size;
      std::memcpy(record.md5buf, old->md5buf, sizeof(record.md5buf));
      record.dev = old->dev;
      record.ino_lo = old->ino_lo;
      record.ino_hi = old->ino_hi;
      record.identified_at = old->identified_at;
      continue;
    }
    record.identified_at = wall_clock_ns();
    log_file file;
    std::string system_error;
    if (file.open(record.filename.c_str(), system_error) != SUCCEED) {
      error = trv_format("Cannot open file \"%s\": %s", record.filename.c_str(), system_error.c_str());
      return FAIL;
    }
    // The name may lead to something else since the listing: only a regular file is read.
    log_file_status status;
    if (file.status(status, system_error) == SUCCEED && !status.is_regular) {
      error = trv_format("\"%s\" is not a regular file.", record.filename.c_str());
      return FAIL;
    }
    record.md5size = static_cast<int>(std::min<uint64_t>(record.size, TRV_MAX_MD5_FRAGMENT));
    if (initial_block_md5(file, record.md5size, record.md5buf, record.filename.c_str(), error) != SUCCEED ||
        get_file_id(file, file_id_mode, record.dev, record.ino_lo, record.ino_hi, record.filename.c_str(), error) !=
            SUCCEED) {
      ret = FAIL;
    }
    if (file.close(system_error) != SUCCEED) {
      error = trv_format("Cannot close file \"%s\": %s", record.filename.c_str(), system_error.c_str());
      return FAIL;
    }
  }
  return ret;
}

}  // namespace

int split_string(const std::string& text, size_t delimiter, std::string& part1, std::string& part2,
                 std::string& error) {
  if (delimiter + 1 >= text.size()) {
    write_log(LEVEL_DEBUG, "%s() cannot proceed: delimiter is out of range", __func__);
    error = trv_format("Cannot split path by \"%c\".", log_path_separator());
    return FAIL;
  }
  part1 = text.substr(0, delimiter + 1);
  part2 = text.substr(delimiter + 1);
  return SUCCEED;
}

int split_filename(const char* path, std::string& directory, std::string& pattern, std::string& error,
                   log_file_status* directory_status) {
  write_log(LEVEL_DEBUG, "In %s() filename:'%s'", __func__, path);
  int ret = FAIL;
  const std::string text = path;
  const char separator = log_path_separator();
  if (text.empty()) {
    error = "Cannot split empty path.";
  } else {
    // The pattern may hold separators itself: the directory is the longest prefix,
    // cut at a separator, that exists.
    size_t at = text.rfind(separator);
    for (;;) {
      if (at == std::string::npos) {
        error = "Non-existing disk or directory.";
        break;
      }
      if (split_string(text, at, directory, pattern, error) != SUCCEED) break;
      if (directory.size() >= kMaxDirectoryLength) {
        error = "Directory path is too long.";
        break;
      }
      log_file_status status;
      std::string ignored;
      const std::string trimmed = directory.substr(0, directory.size() - 1);
      if ((log_file_stat(directory.c_str(), status, ignored) == SUCCEED && status.is_directory) ||
          (!trimmed.empty() && log_file_stat(trimmed.c_str(), status, ignored) == SUCCEED && status.is_directory)) {
        if (directory_status != nullptr) *directory_status = status;
        ret = SUCCEED;
        break;
      }
      write_log(LEVEL_DEBUG, "cannot find directory '%s'", directory.c_str());
      if (at == 0) {
        at = std::string::npos;
      } else {
        at = text.rfind(separator, at - 1);
      }
    }
  }
  write_log(LEVEL_DEBUG, "End of %s():%s directory:'%s' format:'%s'", __func__, trv_status_name(ret),
            directory.c_str(), pattern.c_str());
  return ret;
}

void add_logfile(log_file_list& list, const char* filename, const log_file_status& status) {
  write_log(LEVEL_DEBUG, "In %s() filename:'%s' mtime:%d size:%" PRIu64, __func__, filename, status.mtime,
            status.size);
  if (list.size() == list.capacity()) {
    list.reserve(list.empty() ? kListStart : list.capacity() * 2);
    write_log(LEVEL_DEBUG, "%s() logfiles:%p logfiles_alloc:%d", __func__, static_cast<void*>(list.data()),
              static_cast<int>(list.capacity()));
  }
  // Ascending times; among equal times, descending names.
  size_t at = 0;
  while (at < list.size()) {
    const log_file_record& other = list[at];
    if (other.mtime > status.mtime) break;
    if (other.mtime == status.mtime) {
      const int order = std::strcmp(other.filename.c_str(), filename);
      if (order == 0) {
        write_log(LEVEL_WARNING, "%s() file '%s' already added", __func__, filename);
        return;
      }
      if (order < 0) break;
    }
    at++;
  }
  log_file_record record;
  record.filename = filename;
  record.mtime = status.mtime;
  record.size = status.size;
  record.change_stamp = status.change_stamp;
  record.listed_device = status.device;
  record.listed_inode = status.inode;
  list.insert(list.begin() + static_cast<ptrdiff_t>(at), std::move(record));
}

int choose_file_id_mode(const char* path, int& mode, std::string& error) {
  std::string name;
  if (log_file_system_name(path, name, error) != SUCCEED) return FAIL;
  if (name == "NTFS") {
    mode = TRV_FILE_ID_64;
  } else if (name == "ReFS") {
    // Without the extended information the files have no identity this check.
    mode = log_file_id_128_available() ? TRV_FILE_ID_128 : TRV_FILE_ID_NONE;
  } else {
    mode = TRV_FILE_ID_NONE;
  }
  write_log(LEVEL_DEBUG, "log files reside on '%s' file system", name.c_str());
  return SUCCEED;
}

int initial_block_md5(log_file& file, int length, uint8_t digest[16], const char* filename, std::string& error) {
  if (length > TRV_MAX_MD5_FRAGMENT) {
    error = trv_format("Length %d exceeds maximum MD5 fragment length of %d.", length, TRV_MAX_MD5_FRAGMENT);
    return FAIL;
  }
  std::string system_error;
  if (file.seek(0, system_error) != SUCCEED) {
    error = trv_format("Cannot set position to 0 for file \"%s\": %s", filename, system_error.c_str());
    return FAIL;
  }
  char block[TRV_MAX_MD5_FRAGMENT];
  int got = 0;
  while (got < length) {
    const int64_t n = file.read(block + got, static_cast<size_t>(length - got), system_error);
    if (n < 0) {
      error = trv_format("Cannot read %d bytes from file \"%s\": %s", length, filename, system_error.c_str());
      return FAIL;
    }
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  if (got != length) {
    error = trv_format("Cannot read %d bytes from file \"%s\". Read %d bytes only.", length, filename, got);
    return FAIL;
  }
  md5_state state;
  state.append(block, static_cast<size_t>(length));
  state.finish(digest);
  return SUCCEED;
}

int get_file_id(log_file& file, int file_id_mode, uint64_t& dev, uint64_t& ino_lo, uint64_t& ino_hi,
                const char* filename, std::string& error) {
  std::string system_error;
  switch (file_id_mode) {
    case TRV_FILE_ID_NONE:
    case TRV_FILE_ID_64:
      if (file.identity(false, dev, ino_lo, ino_hi, system_error) != SUCCEED) {
        error = trv_format("Cannot obtain information for file \"%s\": %s", filename, system_error.c_str());
        return FAIL;
      }
      return SUCCEED;
    case TRV_FILE_ID_128:
      if (file.identity(true, dev, ino_lo, ino_hi, system_error) != SUCCEED) {
        error = trv_format("Cannot obtain extended information for file \"%s\": %s", filename, system_error.c_str());
        return FAIL;
      }
      return SUCCEED;
    default:
      TRV_THIS_SHOULD_NEVER_HAPPEN;
      return FAIL;
  }
}

namespace {

// Whether the file open under a listed name is still the file that was listed, and
// still holds `position` bytes. A rotation between the listing and the reading (a
// rename that put a new file under the name, or a copy and truncate that emptied it)
// makes the position belong to another file: reading the name from there, or from
// its start, would lose or repeat lines. Such a file is left to the next check, whose
// listing finds where its data went. Failures answer true: the reading reports them.
bool still_the_listed_file(const log_file_record& record, uint64_t position, bool read_up_to_position,
                           int file_id_mode, log_file& file, const log_file_status& status) {
  // Shrunk below a position it once held. A file that never held the position (listed
  // smaller than a position handed over from before) was truncated earlier: the
  // reading starts it again from its start.
  if (status.size < position && (record.size >= position || read_up_to_position)) return false;
  if (file_id_mode == TRV_FILE_ID_NONE) return true;
  std::string ignored;
  uint64_t dev = 0, ino_lo = 0, ino_hi = 0;
  return get_file_id(file, file_id_mode, dev, ino_lo, ino_hi, record.filename.c_str(), ignored) != SUCCEED ||
         (dev == record.dev && ino_lo == record.ino_lo && (file_id_mode != TRV_FILE_ID_128 || ino_hi == record.ino_hi));
}

}  // namespace

int build_file_list(unsigned char flags, const char* filename, int mtime, const log_file_list& previous,
                    log_directory_listing& listing, log_file_list& list, int& file_id_mode, std::string& error) {
  int ret = FAIL;
  std::string system_error;
  list.clear();

  if (flags & TRV_AI_LOG) {
    log_file_status status;
    if (log_file_stat(filename, status, system_error) != SUCCEED) {
      error = trv_format("Cannot obtain information for file \"%s\": %s", filename, system_error.c_str());
      return TRV_NO_FILE;
    }
    if (!status.is_regular) {
      error = trv_format("\"%s\" is not a regular file.", filename);
      return FAIL;
    }
    add_logfile(list, filename, status);
    if (choose_file_id_mode(filename, file_id_mode, error) != SUCCEED) {
      list.clear();
      return FAIL;
    }
  } else {
    std::string directory, pattern, regex_error;
    log_file_status directory_status;
    if (split_filename(filename, directory, pattern, error, &directory_status) != SUCCEED) return FAIL;
    if (trv_regexp_compile_check(pattern.c_str(), regex_error) != SUCCEED) {
      error = trv_format("Cannot compile a regular expression describing filename pattern: %s", regex_error.c_str());
      return FAIL;
    }
    if (scan_directory(directory, directory_status, pattern, mtime, listing, list, file_id_mode, error) != SUCCEED) {
      list.clear();
      return FAIL;
    }
    if (list.empty()) {
      write_log(LEVEL_WARNING, "there are no files matching \"%s\" in \"%s\" or insufficient access rights",
                pattern.c_str(), directory.c_str());
      return TRV_NO_FILE;
    }
  }

  ret = identify_files(list, file_id_mode, previous, error);
  if (ret != SUCCEED) list.clear();
  return ret;
}

int is_same_file(log_file_record& old_file, const log_file_record& new_file, int file_id_mode, std::string& error) {
  if (!same_identity(old_file, new_file, file_id_mode)) return TRV_FILE_DIFFERENT;
  if (old_file.mtime > new_file.mtime || old_file.size > new_file.size) return TRV_FILE_DIFFERENT;

  bool after_retry = false;
  if (old_file.size == new_file.size && old_file.mtime < new_file.mtime) {
    if (old_file.size_retry == 0) {
      write_log(LEVEL_WARNING,
                "the modification time of log file \"%s\" has been updated without changing its size, try checking "
                "again later",
                old_file.filename.c_str());
      return TRV_FILE_ASK_AGAIN;
    }
    // A copy of a file has a new time and the same size: its first bytes decide.
    after_retry = true;
  }

  int answer;
  if (old_file.md5size == -1 || new_file.md5size == -1 || new_file.md5size < old_file.md5size) {
    answer = TRV_FILE_DIFFERENT;
  } else if (new_file.md5size == old_file.md5size) {
    answer = std::memcmp(old_file.md5buf, new_file.md5buf, sizeof(old_file.md5buf)) == 0 ? TRV_FILE_SAME
                                                                                          : TRV_FILE_DIFFERENT;
  } else if (old_file.md5size == 0) {
    answer = TRV_FILE_SAME;
  } else {
    uint8_t digest[16];
    if (digest_of_prefix(new_file.filename.c_str(), old_file.md5size, digest, error) != SUCCEED) {
      return TRV_FILE_ERROR;
    }
    answer = std::memcmp(old_file.md5buf, digest, sizeof(digest)) == 0 ? TRV_FILE_SAME : TRV_FILE_DIFFERENT;
  }

  if (after_retry && answer == TRV_FILE_DIFFERENT) {
    write_log(LEVEL_WARNING,
              "after changing modification time the size of log file \"%s\" still has not been updated, consider it "
              "to be a new file",
              old_file.filename.c_str());
  }
  return answer;
}

namespace {

// One cell of the map from is_same_file; FAIL ends the check (an error). A file to
// look at again at the next check sets `ask_again` and leaves the cell empty: the
// other pairs are still compared, so that every such file of a rotation waits in the
// same check rather than one check after another (each of which counts as an error
// of the item, and enough of them in a row make it not supported).
int fill_cell(char& cell, log_file_record& old_file, const log_file_record& new_file, int file_id_mode,
              bool& ask_again, std::string& error) {
  const int answer = is_same_file(old_file, new_file, file_id_mode, error);
  switch (answer) {
    case TRV_FILE_ERROR:
      return FAIL;
    case TRV_FILE_ASK_AGAIN:
      old_file.size_retry = 1;
      ask_again = true;
      cell = '0';
      return SUCCEED;
    case TRV_FILE_SAME:
      // The retry mark stays until the map is complete: cleared here, the next pair
      // (the same old file with another new one of its size) would ask again, and
      // every check would end waiting.
      cell = '1';
      if (old_file.size_retry == 1) {
        write_log(LEVEL_DEBUG,
                  "the size of log file \"%s\" has been updated since modification time change, consider it to be "
                  "the same file",
                  old_file.filename.c_str());
      }
      break;
    default:
      cell = '0';
  }
  write_log(LEVEL_DEBUG, "setup_old2new: is_same_file(%s, %s) = %c", old_file.filename.c_str(),
            new_file.filename.c_str(), cell);
  return SUCCEED;
}

// The end of a map: FAIL when a file is to be looked at again; otherwise the old files
// found again are ready to wait afresh at a later change of their time.
int finish_old2new(const std::vector<char>& matrix, log_file_list& old_list, size_t new_count, bool ask_again) {
  if (ask_again) return FAIL;
  for (size_t i = 0; i < old_list.size(); i++) {
    const char* row = &matrix[i * new_count];
    if (std::find(row, row + new_count, '1') != row + new_count) old_list[i].size_retry = 0;
  }
  return SUCCEED;
}

}  // namespace

int setup_old2new(std::vector<char>& matrix, log_file_list& old_list, const log_file_list& new_list,
                  int file_id_mode, std::string& error) {
  const size_t old_count = old_list.size();
  const size_t new_count = new_list.size();
  if (old_count != 0 && new_count > TRV_MAX_OLD2NEW_PAIRS / old_count) {
    error = trv_format("Too many log files to compare: %d files of the previous check with %d files of this "
                       "check exceed the limit of %d pairs.",
                       static_cast<int>(old_count), static_cast<int>(new_count),
                       static_cast<int>(TRV_MAX_OLD2NEW_PAIRS));
    return FAIL;
  }
  matrix.assign(old_count * new_count, '0');
  bool ask_again = false;
  for (size_t i = 0; i < old_count; i++) {
    for (size_t j = 0; j < new_count; j++) {
      if (fill_cell(matrix[i * new_count + j], old_list[i], new_list[j], file_id_mode, ask_again, error) != SUCCEED) {
        return FAIL;
      }
    }
  }
  if (file_id_mode == TRV_FILE_ID_NONE) return finish_old2new(matrix, old_list, new_count, ask_again);

  // Copy and truncate under file identities: the old file keeps its identity but
  // lost its data, and its data went on in a copy with a new identity. Such a row is
  // compared by content with the files whose identity no old file had.
  for (size_t i = 0; i < old_count; i++) {
    const char* row = &matrix[i * new_count];
    if (std::find(row, row + new_count, '1') != row + new_count) continue;
    const bool truncated_in_place = std::any_of(new_list.begin(), new_list.end(), [&](const log_file_record& f) {
      return same_identity(old_list[i], f, file_id_mode);
    });
    if (!truncated_in_place) continue;
    for (size_t j = 0; j < new_count; j++) {
      const bool identity_is_new = std::none_of(old_list.begin(), old_list.end(), [&](const log_file_record& f) {
        return same_identity(f, new_list[j], file_id_mode);
      });
      if (!identity_is_new) continue;
      if (fill_cell(matrix[i * new_count + j], old_list[i], new_list[j], TRV_FILE_ID_NONE, ask_again, error) !=
          SUCCEED) {
        return FAIL;
      }
    }
  }
  return finish_old2new(matrix, old_list, new_count, ask_again);
}

void resolve_old2new(std::vector<char>& matrix, int old_count, int new_count) {
  auto cell = [&](int i, int j) -> char& { return matrix[static_cast<size_t>(i) * new_count + j]; };
  std::vector<int> row_ones(static_cast<size_t>(old_count), 0), column_ones(static_cast<size_t>(new_count), 0);
  for (int i = 0; i < old_count; i++) {
    for (int j = 0; j < new_count; j++) {
      if (cell(i, j) == '1') {
        row_ones[i]++;
        column_ones[j]++;
      }
    }
  }
  const bool unique = std::all_of(row_ones.begin(), row_ones.end(), [](int n) { return n <= 1; }) &&
                      std::all_of(column_ones.begin(), column_ones.end(), [](int n) { return n <= 1; });
  if (unique) return;
  write_log(LEVEL_DEBUG, "resolve_old2new(): non-unique mapping");

  std::vector<bool> protected_row(static_cast<size_t>(old_count), false);
  std::vector<bool> protected_column(static_cast<size_t>(new_count), false);
  for (int i = 0; i < old_count; i++) {
    if (row_ones[i] != 1) continue;
    for (int j = 0; j < new_count; j++) {
      if (cell(i, j) == '1' && column_ones[j] == 1) {
        protected_row[i] = true;
        protected_column[j] = true;
      }
    }
  }

  const bool backwards = old_count > new_count;
  for (int step = 0; step < old_count; step++) {
    const int i = backwards ? old_count - 1 - step : step;
    if (protected_row[i]) continue;
    for (int col_step = 0; col_step < new_count; col_step++) {
      const int j = backwards ? new_count - 1 - col_step : col_step;
      if (protected_column[j] || cell(i, j) != '1') continue;
      // Keep this pair: the rest of its row and column goes.
      for (int other = 0; other < new_count; other++) {
        if (other != j && !protected_column[other]) cell(i, other) = '0';
      }
      for (int other = 0; other < old_count; other++) {
        if (other != i && !protected_row[other]) cell(other, j) = '0';
      }
      break;
    }
  }
}

int process_logrt(active_item& item, log_check_run& run, const char* file_param, uint64_t* lastlogsize_sent,
                  int* mtime_sent, std::string& error) {
  const bool is_logrt = (run.flags & TRV_AI_LOGRT) != 0;
  write_log(LEVEL_DEBUG, "In %s() is_logrt:%d filename:'%s' lastlogsize:%" PRIu64 " mtime:%d", __func__,
            is_logrt ? 1 : 0, file_param, item.lastlogsize, item.mtime);
  int seq = 1;

  const int now = now_seconds();
  if (item.mtime > now) {
    write_log(LEVEL_WARNING, "System clock has been set back in time. Setting agent mtime %d seconds back.",
              item.mtime - now);
    item.mtime = now;
  }

  log_file_list new_list;
  const int built = build_file_list(run.flags, file_param, item.mtime, item.logfiles, item.listing, new_list,
                                   item.file_id_mode, error);
  if (built != SUCCEED) {
    if (built == TRV_NO_FILE && item.skip_old_data == 1) {
      item.skip_old_data = 0;
      write_log(LEVEL_DEBUG, "%s(): no files, setting skip_old_data to 0", __func__);
    }
    if (!is_logrt || built == FAIL) {
      write_log(LEVEL_DEBUG, "End of %s():%s", __func__, trv_status_name(FAIL));
      return FAIL;
    }
    error.clear();  // no matching file is not an error for logrt
  }
  if (new_list.empty()) {
    write_log(LEVEL_DEBUG, "End of %s():%s", __func__, trv_status_name(SUCCEED));
    return SUCCEED;
  }

  const int count = static_cast<int>(new_list.size());
  int start = item.skip_old_data == 1 ? count - 1 : 0;
  for (int i = 0; i < start; i++) {
    new_list[i].processed_size = new_list[i].size;
    new_list[i].seq = seq++;
  }

  log_file_list& old_list = item.logfiles;
  if (!old_list.empty()) {
    std::vector<char> matrix;
    if (setup_old2new(matrix, old_list, new_list, item.file_id_mode, error) != SUCCEED) {
      write_log(LEVEL_DEBUG, "End of %s():%s", __func__, trv_status_name(FAIL));
      return FAIL;  // the old list stays for the next comparison
    }
    const int old_count = static_cast<int>(old_list.size());
    if (old_count > 1 || count > 1) resolve_old2new(matrix, old_count, count);

    auto mapped = [&](int i) {
      const char* row = &matrix[static_cast<size_t>(i) * count];
      const char* one = std::find(row, row + count, '1');
      return one == row + count ? -1 : static_cast<int>(one - row);
    };
    int latest = -1;
    int latest_seq = 0;
    for (int i = 0; i < old_count; i++) {
      const log_file_record& old_file = old_list[i];
      const int j = mapped(i);
      if (j >= 0 && old_file.processed_size > 0 && old_file.incomplete == 0) {
        log_file_record& new_file = new_list[j];
        if (old_file.size == old_file.processed_size && new_file.size == old_file.processed_size) {
          new_file.processed_size = new_file.size;
          new_file.seq = seq++;
        } else {
          new_file.processed_size = old_file.processed_size;
        }
      } else if (j >= 0 && old_file.incomplete == 1) {
        log_file_record& new_file = new_list[j];
        new_file.processed_size = old_file.processed_size;
        new_file.incomplete = new_file.size <= old_file.size ? 1 : 0;
      }
      if (old_file.seq > latest_seq) {
        latest_seq = old_file.seq;
        latest = i;
      }
    }
    if (latest_seq > 0) {
      const int j = mapped(latest);
      if (j >= 0) {
        start = j;
      } else {
        item.lastlogsize = 0;
        start = 0;
      }
    }
  }

  if (log_level_enabled(LEVEL_DEBUG)) {
    write_log(LEVEL_DEBUG, "%s() old file list:", __func__);
    log_file_list_debug(old_list);
    write_log(LEVEL_DEBUG, "%s() new file list: (mtime:%d lastlogsize:%" PRIu64 " start_idx:%d)", __func__,
              item.mtime, item.lastlogsize, start);
    log_file_list_debug(new_list);
  }
  old_list.clear();

  // The file where the previous check stopped comes first, then every file from the
  // oldest on.
  int ret = SUCCEED;
  bool first = true;
  std::vector<bool> read_in_this_check(static_cast<size_t>(count), false);
  for (int i = start; i < count;) {
    log_file_record& file = new_list[i];
    if (file.incomplete == 0 && (file.size != file.processed_size || file.seq == 0)) {
      // The file where the previous check stopped goes on from the item's position;
      // any other file, and that one when it comes round again, from its own.
      const bool own_position = i != start || read_in_this_check[i];
      const uint64_t position = own_position ? file.processed_size : item.lastlogsize;
      // The reader checks the file it opened, so that nothing can swap it between the
      // check and the reading.
      log_file_check still_listed;
      if (is_logrt) {
        still_listed = [&, read_before = read_in_this_check[i], at = position](log_file& open_file,
                                                                              const log_file_status& status) {
          return still_the_listed_file(file, at, read_before, item.file_id_mode, open_file, status);
        };
      }
      log_position reading;
      reading.lastlogsize = position;
      if (is_logrt) reading.mtime = item.mtime;
      reading.skip_old_data = item.skip_old_data;
      reading.in_big_record = item.in_big_record;
      const int read = process_log(run, file.filename.c_str(), reading, lastlogsize_sent, is_logrt ? mtime_sent : nullptr,
                                   error, still_listed);
      if (is_logrt) item.mtime = *reading.mtime;
      item.skip_old_data = reading.skip_old_data;
      item.in_big_record = reading.in_big_record;
      if (read == TRV_LOG_FILE_REPLACED) {
        write_log(LEVEL_DEBUG, "%s(): file '%s' was rotated while being processed, continuing at the next check",
                  __func__, file.filename.c_str());
        break;
      }
      ret = read;
      item.lastlogsize = reading.lastlogsize;
      file.processed_size = item.lastlogsize;
      read_in_this_check[i] = true;
      file.incomplete = reading.incomplete;
      file.seq = seq++;
      if (ret != SUCCEED || !run.may_go_on()) break;
    }
    i = first ? 0 : i + 1;
    first = false;
  }

  item.logfiles = std::move(new_list);
  write_log(LEVEL_DEBUG, "End of %s():%s", __func__, trv_status_name(ret));
  return ret;
}
