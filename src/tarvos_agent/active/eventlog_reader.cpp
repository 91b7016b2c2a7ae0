/*
 * Finds the next record after a position, in either family of functions, and turns it into an
 * eventlog_value. process_eventlog works out the range of the classic log afresh on each call,
 * while process_eventlog6 needs initialize_eventlog6 to have run once and is given the id range
 * that it returned. In both, lastlogsize comes in as the last record handled and goes out as the
 * one just read. Success without a value means that there is nothing to send.
 */
#include "eventlog_reader.h"

#include <cctype>
#include <cinttypes>

#include "trv/common.h"
#include "trv/log.h"

namespace {

constexpr uint64_t kEpochDifference = 116444736000000000ULL;  // 1601 to 1970 in 100 ns ticks
constexpr uint64_t kTicksPerSecond = 10000000ULL;

void trim_message_end(std::string& text) {
  const size_t end = text.find_last_not_of("\r\n ");
  text.erase(end == std::string::npos ? 0 : end + 1);
}

// With skip_empty, "a", "" and "b" give "a; b"; without it the gap stays visible as "a; ; b".
std::string joined(const std::vector<std::string>& texts, bool skip_empty) {
  std::string result;
  for (const std::string& text : texts) {
    if (skip_empty && text.empty()) continue;
    if (!result.empty()) result += "; ";
    result += text;
  }
  return result;
}

// The insertion strings of a record, and "%N" in every slot the record does not fill,
// so that a reference to a missing string stays in the message as written.
std::vector<std::string> insertion_arguments(const std::vector<std::string>& strings) {
  std::vector<std::string> arguments(TRV_EVENTLOG_MAX_INSERTS);
  for (size_t i = 0; i < arguments.size(); i++)
    arguments[i] = i < strings.size() ? strings[i] : "%" + std::to_string(i + 1);
  return arguments;
}

void fill_classic_value(classic_eventlog_source& source, const std::string& log, uint64_t number,
                        const classic_event_record& record, eventlog_value& value) {
  value.has_value = true;
  value.number = number;
  value.timestamp = record.time_generated;
  value.source = record.source;
  value.severity = map_classic_severity(record.event_type);
  // The value carries only the low 16 bits, but the message lookup in classic_event_message needs
  // the full identifier, so the record itself is left unchanged.
  value.eventid = record.event_id & 0xFFFF;
  value.message = classic_event_message(source, log, record);
}

// The oldest and newest ids of the channel, and a lastlogsize past the newest (the
// log was cleared or replaced) moved to just before the oldest.
int open_eventlog6(eventlog6_source& source, const std::string& name, uint64_t& lastlogsize, uint64_t& first_id,
                   uint64_t& last_id) {
  write_log(LEVEL_DEBUG, "In %s()", __func__);
  uint64_t count = 0;
  if (source.open(name, count) != SUCCEED) return FAIL;
  bool found = false;
  uint64_t oldest = 0;
  if (source.first_record_id(found, oldest) != SUCCEED) return FAIL;
  if (!found) {
    // An empty channel gets a range of 1 to 1, which process_eventlog6 takes as nothing new, and
    // position 0, so that reading starts at the oldest event once there is one.
    first_id = 1;
    last_id = 1;
    lastlogsize = 0;
    return SUCCEED;
  }
  first_id = oldest;
  // Here last_id is one past the newest id: oldest 10 and count 5 give 15. In process_eventlog the
  // same name means the newest number itself. With this range a position of 40 goes back to 9, and
  // the query after it starts with 10.
  last_id = first_id + count;
  if (lastlogsize >= last_id) {
    lastlogsize = first_id - 1;
    write_log(LEVEL_DEBUG, "lastlogsize is too big. It is set to:%" PRIu64, lastlogsize);
  }
  write_log(LEVEL_DEBUG, "End of %s():%s FirstID:%" PRIu64 " LastID:%" PRIu64 " numIDs:%" PRIu64, __func__,
            trv_status_name(SUCCEED), first_id, last_id, count);
  return SUCCEED;
}

}  // namespace

eventlog_severity map_classic_severity(uint16_t event_type) {
  switch (event_type) {
    case 0:  // success
    case 4:  // information
      return {TRV_EVENTLOG_INFORMATION, "Information"};
    case 2:
      return {TRV_EVENTLOG_WARNING, "Warning"};
    case 1:
      return {TRV_EVENTLOG_ERROR, "Error"};
    case 16:
      return {TRV_EVENTLOG_FAILURE_AUDIT, "Failure Audit"};
    case 8:
      return {TRV_EVENTLOG_SUCCESS_AUDIT, "Success Audit"};
    default:  // a type of no known meaning is sent as it is and matched as information
      return {event_type, "Information"};
  }
}

eventlog_severity map_event6_severity(uint8_t level, uint64_t keywords) {
  switch (level) {
    case 1:
      return {TRV_EVENTLOG_CRITICAL, "Critical"};
    case 2:
      return {TRV_EVENTLOG_ERROR, "Error"};
    case 3:
      return {TRV_EVENTLOG_WARNING, "Warning"};
    case 5:
      return {TRV_EVENTLOG_VERBOSE, "Verbose"};
    case 0:
    case 4:
      // The audit bits count only at levels 0 and 4, and failure wins if both are set.
      if (keywords & TRV_KEYWORD_AUDIT_FAILURE) return {TRV_EVENTLOG_FAILURE_AUDIT, "Failure Audit"};
      if (keywords & TRV_KEYWORD_AUDIT_SUCCESS) return {TRV_EVENTLOG_SUCCESS_AUDIT, "Success Audit"};
      return {TRV_EVENTLOG_INFORMATION, "Information"};
    default:  // levels above 5 are the publisher's own: sent as they are, matched as information
      return {level, "Information"};
  }
}

void translate_message_params(std::string& message,
                              const std::function<std::optional<std::string>(uint32_t id)>& lookup) {
  size_t from = 0;
  while (from < message.size()) {
    // A single "%" is sought only when no "%%" lies ahead. In "Reason: %%1234." the match is at 8
    // and its digits end at 14, so six characters, percent signs included, give way to the
    // parameter text.
    size_t at = message.find("%%", from);
    size_t width = 2;
    if (at == std::string::npos) {
      at = message.find('%', from);
      width = 1;
      if (at == std::string::npos) break;
    }
    size_t digits_end = at + width;
    if (digits_end >= message.size() || !std::isdigit(static_cast<unsigned char>(message[digits_end]))) {
      from = at + width;
      continue;
    }
    uint64_t id = 0;
    while (digits_end < message.size() && std::isdigit(static_cast<unsigned char>(message[digits_end]))) {
      // The id stops growing once it is past 32 bits, so a long run of digits cannot wrap round to
      // a valid one. The digits are still consumed, and the reference stays as written.
      if (id <= UINT32_MAX) id = id * 10 + static_cast<uint64_t>(message[digits_end] - '0');
      digits_end++;
    }
    from = digits_end;
    // A reference right after another percent sign is left alone. In "%%%5" the first two signs
    // have no digit behind them, so the search goes on to the third and stops here.
    if (at != 0 && message[at - 1] == '%') continue;
    if (id > UINT32_MAX) continue;
    if (std::optional<std::string> parameter = lookup(static_cast<uint32_t>(id))) {
      message.replace(at, digits_end - at, *parameter);
      // Continues behind the inserted text, so references inside a parameter message are not
      // expanded and cannot keep the loop running.
      from = at + parameter->size();
    }
  }
}

std::string classic_event_message(classic_eventlog_source& source, const std::string& log,
                                  const classic_event_record& record) {
  std::optional<std::string> event_files;
  std::optional<std::string> parameter_file;
  source.message_files(log, record.source, event_files, parameter_file);

  std::optional<std::string> message;
  if (event_files) {
    const std::vector<std::string> arguments = insertion_arguments(record.strings);
    size_t start = 0;
    // The files are separated by ";" and tried in order until one yields a message; empty names
    // are passed over. The last name ends at the size of the list, which puts start one past it
    // and ends the loop.
    while (!message && start <= event_files->size()) {
      size_t end = event_files->find(';', start);
      if (end == std::string::npos) end = event_files->size();
      const std::string file = event_files->substr(start, end - start);
      if (!file.empty()) message = source.format_message(file, record.event_id, arguments);
      start = end + 1;
    }
  }
  if (message) {
    trim_message_end(*message);
    // The parameter file is loaded only while references are replaced. If it cannot be loaded, the
    // message goes out with them in place.
    if (parameter_file && source.load_parameter_file(*parameter_file)) {
      translate_message_params(*message, [&](uint32_t id) { return source.parameter_message(id); });
      source.release_parameter_file();
    }
    return *message;
  }

  std::string text = trv_format(
      "The description for Event ID:%lu in Source:'%s' cannot be found. The local computer may not have the "
      "necessary registry information or message DLL files to display messages from a remote computer.",
      static_cast<unsigned long>(record.event_id & 0xFFFF), record.source.c_str());
  if (!record.strings.empty()) text += " The following information is part of the event: " + joined(record.strings, false);
  return text;
}

std::string event6_message(const event6_record& record) {
  if (record.message) return *record.message;
  std::string text = trv_format(
      "The description for Event ID:%lu in Source:'%s' cannot be found. Either the component that raises this "
      "event is not installed on your local computer or the installation is corrupted. You can install or repair "
      "the component on the local computer. If the event originated on another computer, the display information "
      "had to be saved with the event.",
      static_cast<unsigned long>(record.event_id), record.provider.c_str());
  if (record.data == event6_record::data_kind::list && !record.data_list.empty())
    text += " The following information was included with the event: " + joined(record.data_list, true);
  else if (record.data == event6_record::data_kind::text)
    text += "The following information was included with the event: " + record.data_text;
  return text;
}

int eventlog_unix_time(uint64_t ticks) {
  // The guard keeps the unsigned subtraction from wrapping. 25000000 ticks past the epoch are 2.5
  // seconds and give 2; times beyond the int range are held at INT32_MAX.
  if (ticks < kEpochDifference) return 0;
  const uint64_t seconds = (ticks - kEpochDifference) / kTicksPerSecond;
  return seconds > INT32_MAX ? INT32_MAX : static_cast<int>(seconds);
}

int process_eventlog(classic_eventlog_source& source, const std::string& name, uint64_t& lastlogsize,
                     eventlog_value& value, unsigned char skip_old_data, std::string& error) {
  write_log(LEVEL_DEBUG, "In %s() source:'%s' lastlogsize:%" PRIu64, __func__, name.c_str(), lastlogsize);
  value = eventlog_value();
  if (name.empty()) {
    error = "cannot open eventlog with empty name";
    write_log(LEVEL_WARNING, "%s", error.c_str());
    return FAIL;
  }
  uint64_t oldest = 0;
  uint64_t count = 0;
  if (source.open(name, oldest, count, error) != SUCCEED) return FAIL;
  // An empty log has no last record: nothing to read and no position to move to.
  const uint64_t first_id = oldest;
  const uint64_t last_id = count == 0 ? oldest : oldest + count - 1;
  write_log(LEVEL_DEBUG, "FirstID:%" PRIu64 " LastID:%" PRIu64 " numIDs:%lu", first_id, last_id,
            static_cast<unsigned long>(count));

  if (count == 0) {
    // nothing new
  } else if (skip_old_data) {
    // Moves to the newest record without reading it. has_value stays false, and a later call
    // starts after this position.
    lastlogsize = last_id;
    write_log(LEVEL_DEBUG, "skipping existing data: lastlogsize:%" PRIu64, lastlogsize);
  } else {
    // A position past the end is first cut to its low 32 bits: 0x100000005 against a last_id of 10
    // becomes 5, and reading goes on at 6. If it is still past the end, as after the log was
    // cleared, or lies before the oldest record, reading starts over at first_id.
    if (lastlogsize > last_id) lastlogsize &= 0xFFFFFFFFULL;
    uint64_t number = lastlogsize + 1;
    if (lastlogsize > last_id || lastlogsize < first_id) {
      number = first_id;
      lastlogsize = first_id;
    }
    for (; number <= last_id; number++) {
      classic_event_record record;
      // An unreadable record does not fail the call: the next number is tried, up to last_id.
      if (source.read(number, record) != SUCCEED) continue;  // passed over
      fill_classic_value(source, name, number, record, value);
      lastlogsize = number;
      break;
    }
  }
  // Each path after a successful open comes through here, so a return added above would leave the
  // log open.
  source.close();
  return SUCCEED;
}

int initialize_eventlog6(eventlog6_source& source, const std::string& name, uint64_t& lastlogsize,
                         uint64_t& first_id, uint64_t& last_id, std::string& error) {
  write_log(LEVEL_DEBUG, "In %s() source:'%s' previous lastlogsize:%" PRIu64, __func__, name.c_str(), lastlogsize);
  if (name.empty()) {
    error = "cannot open eventlog with empty name.";
    write_log(LEVEL_WARNING, "%s", error.c_str());
    return FAIL;
  }
  // Opening may correct lastlogsize, so it has to come before the query that starts from it. On
  // failure the channel is not closed here; that is left to the caller.
  if (open_eventlog6(source, name, lastlogsize, first_id, last_id) != SUCCEED) {
    error = trv_format("cannot open eventlog '%s'", name.c_str());
    write_log(LEVEL_ERROR, "%s", error.c_str());
    return FAIL;
  }
  write_log(LEVEL_DEBUG, "In %s(), previous lastlogsize:%" PRIu64, "trv_get_handle_eventlog6", lastlogsize);
  if (source.query_after(lastlogsize) != SUCCEED) {
    error = trv_format("cannot get eventlog handle '%s'", name.c_str());
    write_log(LEVEL_ERROR, "%s", error.c_str());
    return FAIL;
  }
  return SUCCEED;
}

int process_eventlog6(eventlog6_source& source, const std::string& name, uint64_t& lastlogsize, uint64_t first_id,
                      uint64_t last_id, unsigned char skip_old_data, eventlog_value& value, std::string& error) {
  write_log(LEVEL_DEBUG,
            "In %s() source: '%s' previous lastlogsize: %" PRIu64 ", FirstID: %" PRIu64 ", LastID: %" PRIu64,
            __func__, name.c_str(), lastlogsize, first_id, last_id);
  value = eventlog_value();
  if (skip_old_data) {
    // last_id is one past the newest id, hence the 1 taken off; an empty channel gives 0.
    lastlogsize = last_id - 1;
    write_log(LEVEL_DEBUG, "skipping existing data: lastlogsize:%" PRIu64, lastlogsize);
    return SUCCEED;
  }
  // A position inside the range continues with the id after it; one outside, such as 0 when the
  // oldest id is 10, starts at first_id. With ids 10 to 14, position 14 gives 15, which equals
  // last_id: nothing new.
  uint64_t expected = first_id <= lastlogsize && lastlogsize < last_id ? lastlogsize + 1 : first_id;
  if (expected >= last_id) return SUCCEED;  // nothing new
  for (; expected < last_id; expected++) {
    event6_record record;
    bool none_left = false;
    // A failed read uses up one id and the next event is asked for. The error at the end is
    // returned only when each id left before last_id has failed.
    if (source.next(record, none_left, expected) != SUCCEED) continue;
    if (none_left) return SUCCEED;
    // Ids need not be consecutive. If 12 was expected and 15 comes while last_id is 20, 15 becomes
    // the number sent and the new position, and the next read expects 16.
    if (record.record_id != expected) {
      write_log(LEVEL_DEBUG,
                "%s() Overwriting expected EventRecordID:%" PRIu64 " with the real EventRecordID:%" PRIu64
                " in eventlog '%s'",
                "trv_get_eventlog_message6", expected, record.record_id, name.c_str());
      expected = record.record_id;
    }
    value.has_value = true;
    value.number = expected;
    value.message = event6_message(record);
    value.timestamp = eventlog_unix_time(record.time_created);
    value.source = record.provider;
    value.severity = map_event6_severity(record.level, record.keywords & (TRV_KEYWORD_AUDIT_FAILURE |
                                                                          TRV_KEYWORD_AUDIT_SUCCESS));
    value.eventid = record.event_id;
    lastlogsize = expected;
    return SUCCEED;
  }
  error = trv_format("cannot read any event of eventlog '%s'", name.c_str());
  return FAIL;
}
