/*
 * Keeps one server's item list in step with the lists it sends and answers when its items are due.
 * A received list is taken in two steps: add_check updates or creates an entry for each element,
 * then remove_unlisted_checks drops what was not named, so surviving items keep their log position
 * and schedule. The vector owns the items, while the index holds plain pointers to them, so both
 * must change together.
 */
#include "active_item.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "trv/common.h"
#include "trv/item_key.h"
#include "trv/log.h"

int now_seconds() { return static_cast<int>(std::time(nullptr)); }

int add_seconds(int a, int64_t b) {
  // Summed in 64 bits, as an int sum could overflow: INT32_MAX - 10 plus 60 gives INT32_MAX, not a
  // negative time.
  const int64_t sum = static_cast<int64_t>(a) + b;
  if (sum > INT32_MAX) return INT32_MAX;
  if (sum < INT32_MIN) return INT32_MIN;
  return static_cast<int>(sum);
}

unsigned char active_item_kind(const std::string& key) {
  // The bracket belongs to each prefix, so "logrt[...]" does not match "log[", and a bare "log"
  // without parameters gets 0.
  static const struct {
    const char* prefix;
    unsigned char flag;
  } kinds[] = {{"log[", TRV_AI_LOG}, {"logrt[", TRV_AI_LOGRT}, {"eventlog[", TRV_AI_EVENTLOG},
               {"eventlog_ext[", TRV_AI_EVENTLOG_EXT}};
  for (const auto& kind : kinds) {
    if (key.compare(0, std::strlen(kind.prefix), kind.prefix) == 0) return kind.flag;
  }
  return 0;
}

active_item* active_item_list::find(const std::string& key_orig) const {
  const auto found = by_key_orig_.find(key_orig);
  return found != by_key_orig_.end() ? found->second : nullptr;
}

void active_item_list::add(std::unique_ptr<active_item> item) {
  // The key_orig must not be listed yet, or the index would lose the older item; add_check makes
  // sure with find(). The pointer stays valid when the vector grows, as only the unique_ptr moves.
  by_key_orig_[item->key_orig] = item.get();
  items_.push_back(std::move(item));
}

void active_item_list::remove_at(size_t i) {
  // The index entry goes first, because the next line destroys the item whose key_orig is needed
  // here.
  by_key_orig_.erase(items_[i]->key_orig);
  items_[i] = std::move(items_.back());
  items_.pop_back();
}

void active_item_list::clear() {
  items_.clear();
  by_key_orig_.clear();
}

void add_check(active_item_list& items, const char* key, const char* key_orig, int refresh, uint64_t lastlogsize,
               int mtime) {
  write_log(LEVEL_DEBUG, "In %s() key:'%s' refresh:%d lastlogsize:%" PRIu64 " mtime:%d", __func__, key, refresh,
            lastlogsize, mtime);

  if (active_item* item = items.find(key_orig)) {
    // With an unchanged key the position passed in is ignored, and reading goes on from the item's
    // own.
    if (item->key != key) {
      // The same item now runs another key: its log position no longer applies.
      item->key = key;
      item->lastlogsize = lastlogsize;
      item->mtime = mtime;
      item->in_big_record = 0;
      item->file_id_mode = 0;
      item->log_error_count = 0;
      item->logfiles.clear();
    }
    if (item->refresh != refresh) {
      item->refresh = refresh;
      item->nextcheck = 0;
    }
    // Every received list offers a not-supported item one more run.
    if (item->state == TRV_ITEM_NOT_SUPPORTED) item->retry_unsupported = 1;
    return;
  }

  auto item = std::make_unique<active_item>();
  item->key = key;
  item->key_orig = key_orig;
  item->refresh = refresh;
  item->lastlogsize = lastlogsize;
  item->mtime = mtime;
  // A start position of 0 means that nothing has been read yet; any other one resumes there.
  item->skip_old_data = lastlogsize == 0 ? 1 : 0;
  item->flags = static_cast<unsigned char>(TRV_AI_NEW | active_item_kind(item->key));
  items.add(std::move(item));
}

bool log_mode_is_skip(const std::string& key) {
  item_request request;
  if (split_item_key(key.c_str(), request) != SUCCEED) return false;
  // param() counts from 0: log[a.txt,err,,100,skip] has five parameters and param(4) is "skip".
  if (request.nparam() != 5 && request.nparam() != 6) return false;
  return std::strcmp(request.param(4), "skip") == 0;
}

void remove_unlisted_checks(active_item_list& items, const std::vector<std::string>& received) {
  const std::unordered_set<std::string> listed(received.begin(), received.end());
  for (size_t i = 0; i < items.size();) {
    const active_item& item = *items[i];
    if (listed.count(item.key_orig) != 0) {
      ++i;
      continue;
    }
    // Only the TRV_AI_LOG kind qualifies; an unlisted logrt or event log item is removed whatever
    // its state.
    const bool keep_skip_position = (item.flags & TRV_AI_LOG) && item.state == TRV_ITEM_NOT_SUPPORTED &&
                                    item.skip_old_data == 0 && log_mode_is_skip(item.key);
    if (keep_skip_position) {
      ++i;
      continue;
    }
    // The last item takes the freed slot, which is then examined again.
    items.remove_at(i);
  }
}

bool item_is_runnable(const active_item& item) {
  return !(item.state == TRV_ITEM_NOT_SUPPORTED && item.retry_unsupported == 0);
}

int get_min_nextcheck(const active_item_list& items) {
  int min = FAIL;
  for (const auto& item : items) {
    if (!item_is_runnable(*item)) continue;
    if (min == FAIL || item->nextcheck < min) min = item->nextcheck;
  }
  write_log(LEVEL_DEBUG, "End of %s():%d", __func__, min);
  return min;
}

void shift_items_schedule(active_item_list& items, int delta) {
  // Items that are not runnable are shifted too, so their times still fit the clock if a retry is
  // offered.
  for (auto& item : items) item->nextcheck = add_seconds(item->nextcheck, delta);
}

int need_meta_update(const active_item& item, uint64_t lastlogsize_sent, int mtime_sent, unsigned char old_state,
                     uint64_t lastlogsize_last, int mtime_last) {
  write_log(LEVEL_DEBUG, "In %s() key:%s", __func__, item.key.c_str());
  if (!(item.flags & TRV_AI_ANY_LOG)) return FAIL;

  if (lastlogsize_sent != item.lastlogsize || mtime_sent != item.mtime) return SUCCEED;
  // With 100 sent, 100 before and 100 now, only a changed state or a new item calls for an update.
  // With 150 sent, 100 before and 150 now, the position has already gone out and the result is
  // FAIL, even if the state changed.
  const bool nothing_sent = lastlogsize_last == lastlogsize_sent && mtime_last == mtime_sent;
  if (nothing_sent && (old_state != item.state || (item.flags & TRV_AI_NEW))) return SUCCEED;
  return FAIL;
}
