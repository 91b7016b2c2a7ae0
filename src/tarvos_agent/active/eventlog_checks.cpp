/*
 * Runs one check of an eventlog or eventlog_ext item. The key's parameters are checked and turned
 * into an eventlog_run, whose matching function differs between the two items, and one shared loop
 * reads, matches and buffers the records. They come through record_reader, which hides which
 * family of functions supplies them. What lasts between checks is kept in the item: lastlogsize,
 * moved to each record that has been dealt with, and skip_old_data, cleared after a successful
 * read.
 */
#include "eventlog_checks.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "eventlog_filters.h"
#include "eventlog_reader.h"
#include "log_checks.h"
#include "trv/item_key.h"
#include "trv/log.h"
#include "trv/settings.h"

namespace {

// Systems from this major version on have the newer functions.
constexpr unsigned kNewerFunctionsVersion = 6;

// Whether a record read is to be sent: the matching of one kind of item.
using record_filter = std::function<bool(const eventlog_value& value, const char* eventid)>;

// wanted refers to locals of the check function that built it, so a run must not outlive that
// call.
struct eventlog_run {
  std::string name;
  int maxlines = 0;
  record_filter wanted;
};

// maxlines and mode; `message` names the parameter for its error.
int check_maxlines_and_mode(active_item& item, const char* maxlines_text, const char* mode, int& maxlines,
                            const char* maxlines_message, const char* mode_message, std::string& error) {
  maxlines = trv_settings().max_lines_per_second;
  if (maxlines_text != nullptr && *maxlines_text != '\0') {
    maxlines = log_leading_integer(maxlines_text);
    if (maxlines < 1 || maxlines > TRV_MAXLINES_LIMIT) {
      error = maxlines_message;
      return FAIL;
    }
  }
  if (mode != nullptr && *mode != '\0' && std::string(mode) != "all" && std::string(mode) != "skip") {
    error = mode_message;
    return FAIL;
  }
  // "skip" keeps what the item was added with; anything else reads old data.
  if (mode == nullptr || std::string(mode) != "skip") item.skip_old_data = 0;
  return SUCCEED;
}

// Reads one record of either family.
class record_reader {
 public:
  // If the system hands out nothing, both pointers stay null and open() reports it. So open() must
  // succeed before read(), which relies on one of them being set.
  record_reader(eventlog_system& system, const std::string& name) : name_(name) {
    if (system.major_version() < kNewerFunctionsVersion)
      classic_ = system.classic();
    else
      newer_ = system.newer();
  }
  ~record_reader() {
    if (newer_ && opened_) newer_->close();
  }
  record_reader(const record_reader&) = delete;
  record_reader& operator=(const record_reader&) = delete;

  int open(uint64_t& position, std::string& error) {
    if (classic_) return SUCCEED;
    if (!newer_) {
      write_log(LEVEL_WARNING, "failed to process eventlog");
      error = "failed to process eventlog";
      return FAIL;
    }
    // Set before initialization, so that a channel that opens but whose query fails is still
    // closed by the destructor.
    opened_ = true;
    return initialize_eventlog6(*newer_, name_, position, first_id_, last_id_, error);
  }

  int read(uint64_t& position, unsigned char skip_old_data, eventlog_value& value, std::string& error) {
    if (classic_) return process_eventlog(*classic_, name_, position, value, skip_old_data, error);
    return process_eventlog6(*newer_, name_, position, first_id_, last_id_, skip_old_data, value, error);
  }

 private:
  std::string name_;
  std::unique_ptr<classic_eventlog_source> classic_;
  std::unique_ptr<eventlog6_source> newer_;
  bool opened_ = false;
  uint64_t first_id_ = 0;
  uint64_t last_id_ = 0;
};

// The reading loop: new records are read from the item's position, matched and
// buffered, while the budgets last and the buffer takes them.
int read_new_records(active_check_context& context, active_item& item, eventlog_system& system,
                     const eventlog_run& run, uint64_t* lastlogsize_sent, std::string& error) {
  // Multiplied in 64 bits so that a large refresh cannot overflow an int: 20 lines per second at a
  // refresh of 30 ask for 600 records. The second budget also counts records the filters turn
  // down, which bounds a check where little matches.
  const int send_budget = log_budget(static_cast<int64_t>(run.maxlines) * item.refresh);
  const int analyse_budget = log_budget(static_cast<int64_t>(TRV_ANALYSE_FACTOR) * run.maxlines * item.refresh);
  const agent_settings& settings = trv_settings();
  const char* hostname = settings.hostname ? settings.hostname->c_str() : "";
  const unsigned char value_flags = item.flags | TRV_AI_PERSISTENT;

  record_reader reader(system, run.name);
  // A working copy: a failed open or read leaves item.lastlogsize at the last record that was
  // finished.
  uint64_t position = item.lastlogsize;
  if (reader.open(position, error) != SUCCEED) return FAIL;

  int stored = 0;
  int examined = 0;
  for (;;) {
    eventlog_value value;
    if (reader.read(position, item.skip_old_data, value, error) != SUCCEED) return FAIL;
    // Cleared only after a successful read, so an item still skips old data at its next check when
    // the first read fails.
    item.skip_old_data = 0;
    if (!value.has_value) {
      // In skip mode the first read of a filled log ends here: it brings no value, only the
      // position of the newest record, from which later checks go on.
      item.lastlogsize = position;
      break;
    }
    char eventid[8];
    // The low 16 bits print as at most 65535, five digits and the NUL, which fit in 8 bytes.
    snprintf(eventid, sizeof(eventid), "%u", static_cast<unsigned>(value.eventid & 0xFFFF));

    // A record the buffer refuses ends the loop without moving item.lastlogsize, while one the
    // filters turn down does move it and is not examined again. lastlogsize_sent follows buffered
    // records only.
    bool refused = false;
    if (run.wanted(value, eventid)) {
      const uint16_t severity = value.severity.value;
      if (process_value(context.buffer, context.host.c_str(), context.port, hostname, item.key_orig.c_str(),
                        value.message.c_str(), TRV_ITEM_NORMAL, &value.number, nullptr, &value.timestamp,
                        value.source.c_str(), &severity, &value.eventid, value_flags) == SUCCEED) {
        *lastlogsize_sent = value.number;
        stored++;
      } else {
        refused = true;
      }
    }
    examined++;
    if (refused) {
      position = item.lastlogsize;  // the record is read again at a later check
      break;
    }
    item.lastlogsize = value.number;
    // Tested after the record is counted, so a check that finds records handles at least one.
    if (stored >= send_budget || examined >= analyse_budget) break;
  }
  return SUCCEED;
}

}  // namespace

int check_eventlog_item(active_check_context& context, active_item& item, eventlog_system& system,
                        uint64_t* lastlogsize_sent, std::string& error) {
  item_request request;
  if (check_key_and_first_parameter(item, request, 7, error) != SUCCEED) return FAIL;
  std::string filters[4];  // message, severity, source, eventid
  // Parameter 0 is the log name, so filter i comes from parameter i + 1. A filter starting with
  // "@" names a global expression, and an unknown name ends the check before a log is opened.
  for (int i = 0; i < 4; i++) {
    const char* text = request.param(i + 1);
    if (text == nullptr) continue;
    if (*text == '@' && regexp_list_find(context.regexps, text + 1) != SUCCEED) {
      error = trv_format("Global regular expression \"%s\" does not exist.", text + 1);
      return FAIL;
    }
    filters[i] = text;
  }
  eventlog_run run;
  if (check_maxlines_and_mode(item, request.param(5), request.param(6), run.maxlines, "Invalid sixth parameter.",
                              "Invalid seventh parameter.", error) != SUCCEED)
    return FAIL;
  run.name = request.param(0);
  const regexp_list& regexps = context.regexps;
  // All four must match. Severity is compared by its name, such as "Warning", and the event id as
  // decimal text; only severity and source ignore case.
  run.wanted = [&](const eventlog_value& value, const char* eventid) {
    return regexp_list_match(regexps, value.message.c_str(), filters[0].c_str(), TRV_MATCH_CASE) == SUCCEED &&
           regexp_list_match(regexps, value.severity.name, filters[1].c_str(), TRV_MATCH_ANY_CASE) == SUCCEED &&
           regexp_list_match(regexps, value.source.c_str(), filters[2].c_str(), TRV_MATCH_ANY_CASE) == SUCCEED &&
           regexp_list_match(regexps, eventid, filters[3].c_str(), TRV_MATCH_CASE) == SUCCEED;
  };
  return read_new_records(context, item, system, run, lastlogsize_sent, error);
}

int check_eventlog_ext_item(active_check_context& context, active_item& item, eventlog_system& system,
                            uint64_t* lastlogsize_sent, std::string& error) {
  write_log(LEVEL_DEBUG, "Processing %s", item.key.c_str());
  item_request request;
  if (check_key_and_first_parameter(item, request, 5, error) != SUCCEED) return FAIL;
  const char* pattern = request.param(1) != nullptr ? request.param(1) : "";
  if (*pattern != '\0' && *pattern != '@') {
    error = trv_format("Global regular expression \"%s\" does not exist.", pattern + 1);
    return FAIL;
  }
  eventlog_run run;
  if (check_maxlines_and_mode(item, request.param(3), request.param(4), run.maxlines, "Invalid fourth parameter.",
                              "Invalid fifth parameter.", error) != SUCCEED)
    return FAIL;
  run.name = request.param(0);
  std::vector<eventlog_ext_filter> filters;
  // Built once per check and used by reference for each record. An empty pattern yields no
  // filters, which lets every record pass.
  construct_eventlog_ext_filters(context.regexps, pattern, filters);
  const regexp_list& regexps = context.regexps;
  run.wanted = [&](const eventlog_value& value, const char* eventid) {
    return eventlog_ext_filters_pass(filters, regexps, value.message.c_str(), value.severity.name,
                                     value.source.c_str(), eventid);
  };
  return read_new_records(context, item, system, run, lastlogsize_sent, error);
}
