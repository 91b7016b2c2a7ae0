// Reading event log records from a position, in both families of functions: which
// record comes next, what its severity is called, and the message text that is sent
// for it (with the stand-in text when no message can be made).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "eventlog_source.h"

// Severities as they are sent.
constexpr uint16_t TRV_EVENTLOG_INFORMATION = 1;
constexpr uint16_t TRV_EVENTLOG_WARNING = 2;
constexpr uint16_t TRV_EVENTLOG_ERROR = 4;
constexpr uint16_t TRV_EVENTLOG_FAILURE_AUDIT = 7;
constexpr uint16_t TRV_EVENTLOG_SUCCESS_AUDIT = 8;
constexpr uint16_t TRV_EVENTLOG_CRITICAL = 9;
constexpr uint16_t TRV_EVENTLOG_VERBOSE = 10;

// The audit bits of the newer functions' keywords.
constexpr uint64_t TRV_KEYWORD_AUDIT_FAILURE = 1ULL << 52;
constexpr uint64_t TRV_KEYWORD_AUDIT_SUCCESS = 1ULL << 53;

// Insertion strings a classic message can refer to ("%1" to "%100").
constexpr size_t TRV_EVENTLOG_MAX_INSERTS = 100;

// The severity of a record as sent and its name for matching.
struct eventlog_severity {
  uint16_t value = TRV_EVENTLOG_INFORMATION;
  const char* name = "Information";
};

eventlog_severity map_classic_severity(uint16_t event_type);
eventlog_severity map_event6_severity(uint8_t level, uint64_t keywords);

// One record read, ready to be matched and sent; has_value is false when there was
// nothing new.
struct eventlog_value {
  bool has_value = false;
  uint64_t number = 0;  // record number or event record id
  std::string message;
  int timestamp = 0;
  std::string source;
  eventlog_severity severity;
  uint32_t eventid = 0;
};

// Replaces the parameter references ("%%N", else "%N") of a classic message with the
// parameter messages that `lookup` finds.
void translate_message_params(std::string& message,
                              const std::function<std::optional<std::string>(uint32_t id)>& lookup);

// The message of a classic record: from the source's message files, or the text
// saying that it cannot be found, followed by the record's insertion strings.
std::string classic_event_message(classic_eventlog_source& source, const std::string& log,
                                  const classic_event_record& record);
// The message of a newer event: the publisher's, or the stand-in text with the
// event's data.
std::string event6_message(const event6_record& record);

// Seconds since the epoch of a time in 100 ns ticks since 1601 (0 before 1970).
int eventlog_unix_time(uint64_t ticks);

// Classic functions: the next readable record after lastlogsize (or the position of
// the newest record in "skip" mode). The log is opened and closed by each call.
int process_eventlog(classic_eventlog_source& source, const std::string& name, uint64_t& lastlogsize,
                     eventlog_value& value, unsigned char skip_old_data, std::string& error);

// Newer functions: the channel is opened once per check, its first and last ids
// taken, a lastlogsize past the last id corrected, and a query made for the events
// after it; finalize with source.close().
int initialize_eventlog6(eventlog6_source& source, const std::string& name, uint64_t& lastlogsize,
                         uint64_t& first_id, uint64_t& last_id, std::string& error);
int process_eventlog6(eventlog6_source& source, const std::string& name, uint64_t& lastlogsize, uint64_t first_id,
                      uint64_t last_id, unsigned char skip_old_data, eventlog_value& value, std::string& error);
