// The files behind a log or logrt item and how they map from one check to the next:
// the list of files with their identities, the old-to-new map that follows renames,
// copies and truncations, and the procedure that reads every file with unread data
// in a fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "active_item.h"
#include "log_file_access.h"
#include "log_reader.h"

// Build results besides SUCCEED and FAIL: the file, or any matching file, is missing.
constexpr int TRV_NO_FILE = 3;

// How files are told apart beyond their times, sizes and initial digests.
constexpr int TRV_FILE_ID_NONE = 0;  // no identity
constexpr int TRV_FILE_ID_64 = 1;    // volume serial and 64-bit file index
constexpr int TRV_FILE_ID_128 = 2;   // volume serial and 128-bit file id

// The digest of a file covers at most this many initial bytes.
constexpr int TRV_MAX_MD5_FRAGMENT = 512;

// is_same_file answers.
constexpr int TRV_FILE_DIFFERENT = 0;
constexpr int TRV_FILE_SAME = 1;
constexpr int TRV_FILE_ASK_AGAIN = 2;
constexpr int TRV_FILE_ERROR = -1;

using log_file_list = std::vector<log_file_record>;

// Cuts text into [0, delimiter] and (delimiter, end).
int split_string(const std::string& text, size_t delimiter, std::string& part1, std::string& part2,
                 std::string& error);
// The directory (with its trailing separator) and the file name pattern of a logrt
// parameter; the pattern may itself hold separators.
// `directory_status`, when given, receives the status of the directory.
int split_filename(const char* path, std::string& directory, std::string& pattern, std::string& error,
                   log_file_status* directory_status = nullptr);

// Inserts a file in ascending order of mtime, names in descending byte order among
// equal times.
void add_logfile(log_file_list& list, const char* filename, const log_file_status& status);

// The files behind the item as they are now. `previous` is the list of the item's
// previous check: files unchanged since then are not opened again; `listing` is its
// last listing of a logrt directory, used again while the directory is unchanged.
int build_file_list(unsigned char flags, const char* filename, int mtime, const log_file_list& previous,
                    log_directory_listing& listing, log_file_list& list, int& file_id_mode, std::string& error);

int choose_file_id_mode(const char* path, int& mode, std::string& error);
int initial_block_md5(log_file& file, int length, uint8_t digest[16], const char* filename, std::string& error);
int get_file_id(log_file& file, int file_id_mode, uint64_t& dev, uint64_t& ino_lo, uint64_t& ino_hi,
                const char* filename, std::string& error);

// One of the TRV_FILE_* answers; may record a retry on the old record.
int is_same_file(log_file_record& old_file, const log_file_record& new_file, int file_id_mode, std::string& error);

// The most old-to-new pairs one check compares (16 Mi: 4096 old with 4096 new files).
// The map takes a byte per pair; without a bound a directory of 50,000 matching files
// would need 2.5 GB for it.
constexpr size_t TRV_MAX_OLD2NEW_PAIRS = 16 * 1024 * 1024;

// The old-to-new map: matrix[i * new_count + j] is '1' when old file i is new file j.
// FAIL, before anything is compared, when the lists have more than
// TRV_MAX_OLD2NEW_PAIRS pairs.
int setup_old2new(std::vector<char>& matrix, log_file_list& old_list, const log_file_list& new_list,
                  int file_id_mode, std::string& error);
// Leaves at most one '1' in every row and column.
void resolve_old2new(std::vector<char>& matrix, int old_count, int new_count);

// Builds the new list, maps the item's previous list onto it, carries positions over
// and reads the files with unread data. file_param is the key's first parameter.
int process_logrt(active_item& item, log_check_run& run, const char* file_param, uint64_t* lastlogsize_sent,
                  int* mtime_sent, std::string& error);
