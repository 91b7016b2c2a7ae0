// An event log system held in memory, for the event log item tests and benchmarks:
// classic logs with their message files and parameter files, newer channels with
// their events, and the major version that chooses between them. Message templates
// take "%N" insertions from the arguments, as the system's formatter does.
#pragma once

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "active/eventlog_source.h"
#include "trv/common.h"
#include "trv/log.h"

namespace fake_eventlog {

// "%N" replaced by arguments[N-1]; insertions are not read again.
inline std::string fill_template(const std::string& text, const std::vector<std::string>& arguments) {
  // Digits are taken greedily, so "%12" is insertion 12 and not 1 followed by a "2". A number of 0
  // or beyond the arguments leaves the text as it stands: "%1 of %3" with the two arguments "a"
  // and "b" gives "a of %3".
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      size_t n = 0;
      size_t j = i + 1;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) n = n * 10 + (text[j++] - '0');
      if (n >= 1 && n <= arguments.size()) {
        out += arguments[n - 1];
        // Steps back by one because the loop's own increment then lands on the first character
        // after the digits.
        i = j - 1;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Record numbers run without gaps from oldest. The unreadable set holds such record numbers, not
// indexes into the vector.
struct classic_log {
  uint64_t oldest = 1;
  std::vector<classic_event_record> records;  // record oldest + i
  std::set<uint64_t> unreadable;
};

struct message_source {
  std::optional<std::string> event_files;
  std::optional<std::string> parameter_file;
};

struct channel {
  std::vector<event6_record> events;  // ascending record ids
  uint64_t count_correction = 0;      // added to the number of records the channel reports
  std::set<uint64_t> unreadable;      // record ids whose reading fails
};

// Owned by the test and shared by reference with the system and the sources it creates, so it must
// outlive them. Tests can change it between calls and read the counters afterwards. opens counts
// successful opens only, while reads counts attempts, failed ones included.
struct state {
  unsigned version = 5;
  bool newer_available = true;
  std::map<std::string, classic_log> logs;
  std::map<std::string, message_source> sources;                        // by source name
  std::map<std::string, std::map<uint32_t, std::string>> message_files;  // file -> id -> template
  std::map<std::string, channel> channels;
  int opens = 0;
  int reads = 0;
  int closes = 0;
};

// Reading needs a successful open first; without one, read fails. The pointers lead into the maps
// of the shared state and stay valid when other entries are added, but not when their own entry is
// erased.
class classic_source : public classic_eventlog_source {
 public:
  explicit classic_source(state& s) : s_(s) {}
  int open(const std::string& name, uint64_t& oldest, uint64_t& count, std::string& error) override {
    // An unknown log fails with both an error text and a log line, and leaves the open counter and
    // the output numbers alone.
    auto it = s_.logs.find(name);
    if (it == s_.logs.end()) {
      error = trv_format("Can't open Registry Key 'SYSTEM\\CurrentControlSet\\Services\\EventLog\\%s'",
                         name.c_str());
      write_log(LEVEL_ERROR, "%s", error.c_str());
      return FAIL;
    }
    s_.opens++;
    log_ = &it->second;
    oldest = log_->oldest;
    count = log_->records.size();
    return SUCCEED;
  }
  void close() override {
    s_.closes++;
    log_ = nullptr;
  }
  int read(uint64_t number, classic_event_record& record) override {
    s_.reads++;
    // The lower bound is checked before the subtraction, which would wrap around in unsigned
    // arithmetic. With oldest 5 and three records, 5 to 7 are valid and 8 gives index 3, which is
    // refused.
    if (log_ == nullptr || number < log_->oldest || number - log_->oldest >= log_->records.size() ||
        log_->unreadable.count(number))
      return FAIL;
    record = log_->records[number - log_->oldest];
    return SUCCEED;
  }
  // The log name is ignored, so a source has the same files in whichever log it appears. For an
  // unknown source the outputs keep what the caller put in them.
  void message_files(const std::string&, const std::string& source, std::optional<std::string>& event_files,
                     std::optional<std::string>& parameter_file) override {
    auto it = s_.sources.find(source);
    if (it == s_.sources.end()) return;
    event_files = it->second.event_files;
    parameter_file = it->second.parameter_file;
  }
  std::optional<std::string> format_message(const std::string& file, uint32_t event_id,
                                            const std::vector<std::string>& arguments) override {
    auto it = s_.message_files.find(file);
    if (it == s_.message_files.end()) return std::nullopt;
    auto message = it->second.find(event_id);
    if (message == it->second.end()) return std::nullopt;
    return fill_template(message->second, arguments);
  }
  // Parameter files are kept in the same map as message files. Loading replaces the file held
  // before, and a failed load leaves none selected.
  bool load_parameter_file(const std::string& file) override {
    auto it = s_.message_files.find(file);
    parameters_ = it == s_.message_files.end() ? nullptr : &it->second;
    return parameters_ != nullptr;
  }
  std::optional<std::string> parameter_message(uint32_t id) override {
    if (parameters_ == nullptr) return std::nullopt;
    auto it = parameters_->find(id);
    if (it == parameters_->end()) return std::nullopt;
    // The text is returned as stored; its "%N" insertions are not filled, unlike those in
    // format_message.
    return it->second;
  }
  void release_parameter_file() override { parameters_ = nullptr; }

 private:
  state& s_;
  classic_log* log_ = nullptr;
  std::map<uint32_t, std::string>* parameters_ = nullptr;
};

// Expects a successful open, then query_after to set the position, then next until none_left.
// Between open and close the methods use the channel without checking it.
class newer_source : public eventlog6_source {
 public:
  explicit newer_source(state& s) : s_(s) {}
  int open(const std::string& name, uint64_t& count) override {
    auto it = s_.channels.find(name);
    if (it == s_.channels.end()) {
      write_log(LEVEL_WARNING, "cannot open eventlog '%s':%s", name.c_str(), "The specified channel could not be found.");
      return FAIL;
    }
    s_.opens++;
    channel_ = &it->second;
    // The correction lets the reported count differ from the events held. The sum is unsigned and
    // wraps, so a correction of uint64_t(-1) reports one record fewer.
    count = channel_->events.size() + channel_->count_correction;
    return SUCCEED;
  }
  int first_record_id(bool& found, uint64_t& record_id) override {
    // An empty channel is not an error: found becomes false, record_id keeps its value and the
    // call succeeds.
    found = !channel_->events.empty();
    if (found) record_id = channel_->events.front().record_id;
    return SUCCEED;
  }
  int query_after(uint64_t record_id) override {
    // Moves to the first event with a larger id, which relies on the ascending order: with ids 3,
    // 5 and 9, a query after 5 starts at 9.
    next_ = 0;
    while (next_ < channel_->events.size() && channel_->events[next_].record_id <= record_id) next_++;
    return SUCCEED;
  }
  int next(event6_record& record, bool& none_left, uint64_t) override {
    s_.reads++;
    if (next_ >= channel_->events.size()) {
      // The flag is only ever set to true here, so the caller has to clear it before calling.
      none_left = true;
      return SUCCEED;
    }
    // The position moves on before the check for unreadable events, so after a failure the next
    // call goes on with the following event instead of failing on the same one.
    const event6_record& event = channel_->events[next_++];
    if (channel_->unreadable.count(event.record_id)) return FAIL;
    record = event;
    return SUCCEED;
  }
  void close() override {
    // Counts a close only when a channel is open, so a second close, or one after a failed open,
    // does not upset the comparison with opens.
    if (channel_ != nullptr) s_.closes++;
    channel_ = nullptr;
  }

 private:
  state& s_;
  channel* channel_ = nullptr;
  size_t next_ = 0;
};

// Hands out a new source on each call, with its own position but the same shared state, so the
// counters add up over all of them.
class system : public eventlog_system {
 public:
  explicit system(state& s) : s_(s) {}
  unsigned major_version() override { return s_.version; }
  std::unique_ptr<classic_eventlog_source> classic() override { return std::make_unique<classic_source>(s_); }
  std::unique_ptr<eventlog6_source> newer() override {
    // Stands for a system without the newer interface: the caller gets a null pointer and a debug
    // line and has to cope without it.
    if (!s_.newer_available) {
      write_log(LEVEL_DEBUG, "function %s was not found in %s", "EvtOpenLog", "wevtapi.dll");
      return nullptr;
    }
    return std::make_unique<newer_source>(s_);
  }

 private:
  state& s_;
};

// Builds a record with the fields the tests need; the rest keep the defaults of the record type.
// The time is in seconds since 1970.
inline classic_event_record classic(uint16_t type, uint32_t id, const std::string& source,
                                    std::vector<std::string> strings = {}, int time = 1700000000) {
  classic_event_record r;
  r.event_type = type;
  r.event_id = id;
  r.source = source;
  r.strings = std::move(strings);
  r.time_generated = time;
  return r;
}

inline event6_record newer(uint64_t record_id, uint8_t level, uint16_t id, const std::string& provider,
                           std::optional<std::string> message, uint64_t keywords = 0) {
  event6_record r;
  r.record_id = record_id;
  r.level = level;
  r.event_id = id;
  r.provider = provider;
  r.message = std::move(message);
  r.keywords = keywords;
  // Counted in 100 ns steps since 1601: the first term is the distance to 1970 and the second is
  // 1700000000 seconds, giving 133444736000000000. That is the same moment as the default of the
  // classic builder. The ULL suffixes keep the product from overflowing a 32-bit int.
  r.time_created = 116444736000000000ULL + 1700000000ULL * 10000000ULL;
  return r;
}

}  // namespace fake_eventlog
