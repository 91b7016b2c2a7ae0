// One item of an active-check server's list and the operations on the list: adding
// or updating an entry, dropping the entries a new list no longer holds, and the
// schedule questions the thread loop asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

constexpr unsigned char TRV_ITEM_NORMAL = 0;
constexpr unsigned char TRV_ITEM_NOT_SUPPORTED = 1;

// Item flag bits. TRV_AI_PERSISTENT is never set on an item: it marks buffered
// log and event log lines, which a full buffer must not drop.
constexpr unsigned char TRV_AI_PERSISTENT = 0x01;
constexpr unsigned char TRV_AI_NEW = 0x02;
constexpr unsigned char TRV_AI_LOG = 0x04;
constexpr unsigned char TRV_AI_LOGRT = 0x08;
constexpr unsigned char TRV_AI_EVENTLOG = 0x10;
constexpr unsigned char TRV_AI_EVENTLOG_EXT = 0x20;
constexpr unsigned char TRV_AI_ANY_LOG = 0x3c;

// A log file as last seen by a log or logrt item: what identifies it again at the
// next check (times, sizes, a digest of its first bytes, its volume and index) and
// how far it has been read.
struct log_file_record {
  std::string filename;
  int mtime = 0;
  int md5size = -1;     // bytes covered by md5buf; -1 until computed
  int seq = 0;          // order in which the file was handled in its check; 0 = not handled
  int size_retry = 0;   // 1 after a newer time was seen with the same size
  int incomplete = 0;   // 1 when the last data is a line without its line ending
  uint64_t dev = 0;     // volume serial number
  uint64_t ino_lo = 0;  // file index, or the low half of a 128-bit file id
  uint64_t ino_hi = 0;  // the high half of a 128-bit file id
  uint64_t size = 0;
  uint64_t processed_size = 0;
  uint8_t md5buf[16] = {};
  // The listing's change stamp and identity (see log_file_status): equal to the
  // previous check's, they let that check's digest and identity stand.
  uint64_t change_stamp = 0;
  uint64_t listed_device = 0;
  uint64_t listed_inode = 0;
  uint64_t identified_at = 0;  // when the digest was taken, ns since the epoch
};

// What a logrt item's last listing of its directory found: the names that matched
// its pattern, and the directory's change stamp and identity at the time (see
// log_file_status). While the directory keeps them, no entry was added, removed or
// renamed, and the listing stands.
struct log_directory_listing {
  std::string directory;
  uint64_t change_stamp = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t listed_at = 0;  // ns since the epoch
  std::vector<std::string> matching_names;
};

struct active_item {
  std::string key;       // what is run: the list's "key" after alias substitution
  std::string key_orig;  // what the server knows: identifies the item and its values
  uint64_t lastlogsize = 0;
  int refresh = 0;    // seconds
  int nextcheck = 0;  // seconds since the epoch; 0 means due at once
  int mtime = 0;
  unsigned char skip_old_data = 0;
  unsigned char flags = 0;
  unsigned char state = TRV_ITEM_NORMAL;
  unsigned char retry_unsupported = 0;
  int in_big_record = 0;
  int file_id_mode = 0;
  int log_error_count = 0;
  std::vector<log_file_record> logfiles;  // logfiles_count is its size
  log_directory_listing listing;
};

// The list of one server, in order of insertion, with an index by key_orig: taking a
// server's list costs one lookup per item, not a walk of the list, so a list of
// thousands of items is taken in time proportional to its length.
class active_item_list {
 public:
  using storage = std::vector<std::unique_ptr<active_item>>;

  storage::const_iterator begin() const { return items_.begin(); }
  storage::const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::unique_ptr<active_item>& operator[](size_t i) const { return items_[i]; }
  const std::unique_ptr<active_item>& front() const { return items_.front(); }

  // The item with this key_orig, or nullptr.
  active_item* find(const std::string& key_orig) const;
  void add(std::unique_ptr<active_item> item);
  // Removes the item at i; the last item takes its place.
  void remove_at(size_t i);
  void clear();

 private:
  storage items_;
  std::unordered_map<std::string, active_item*> by_key_orig_;
};

// The current time in whole seconds since the epoch: the clock of every schedule.
int now_seconds();

// A tag of a server's reply is read as text into a buffer of this size; a longer
// string cannot be read and counts as missing.
constexpr size_t TRV_TAG_VALUE_SIZE = 2048;

// a + b, held within the range of a time in seconds.
int add_seconds(int a, int64_t b);

// The kind bit of a key: the first of "log[", "logrt[", "eventlog[" and
// "eventlog_ext[" that begins it, or 0 for a plain item.
unsigned char active_item_kind(const std::string& key);

// Adds an item, or updates the one with the same key_orig (a new key resets its log
// position to the values given; a new interval makes it due at once; a not-supported
// item is offered one more run).
void add_check(active_item_list& items, const char* key, const char* key_orig, int refresh, uint64_t lastlogsize,
               int mtime);

// Removes every item whose key_orig is not in `received`, except a not-supported log
// item in "skip" mode past its first read, which would otherwise start again at the
// end of its file when the server lists it again. The last item moves into a freed slot.
void remove_unlisted_checks(active_item_list& items, const std::vector<std::string>& received);

// True when the key's fifth parameter (of five or six) is "skip".
bool log_mode_is_skip(const std::string& key);

// False exactly for a not-supported item that has not been offered a retry.
bool item_is_runnable(const active_item& item);

// The earliest nextcheck of the runnable items, or FAIL when there is none.
int get_min_nextcheck(const active_item_list& items);

// Adds delta seconds to every item's nextcheck.
void shift_items_schedule(active_item_list& items, int delta);

// SUCCEED when the server must be told a log item's new position or state.
int need_meta_update(const active_item& item, uint64_t lastlogsize_sent, int mtime_sent, unsigned char old_state,
                     uint64_t lastlogsize_last, int mtime_last);
