// What the event log readers ask of the system, in two families: the classic event
// log functions (records by number, messages from the message files that the
// registry names for each source) and the newer channel functions (events by record
// id, rendered values, messages formatted by the publisher). The reading positions,
// severities, message texts and filters are built over these sources, so that a fake
// source can stand in for the system in tests; the Windows build supplies the real
// ones (win32/), and other targets have no event logs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One record as the classic functions give it.
struct classic_event_record {
  uint16_t event_type = 0;
  int time_generated = 0;  // seconds since the epoch
  uint32_t event_id = 0;   // the full 32-bit identifier; messages are looked up by it
  std::string source;
  std::vector<std::string> strings;  // the insertion strings, UTF-8
};

class classic_eventlog_source {
 public:
  virtual ~classic_eventlog_source() = default;
  // Opens the log: the oldest record number and the number of records. Failures are
  // logged by the source; `error` receives the text for the item.
  virtual int open(const std::string& name, uint64_t& oldest, uint64_t& count, std::string& error) = 0;
  virtual void close() = 0;
  // Reads the record with this number from the open log; FAIL when it cannot be read.
  virtual int read(uint64_t number, classic_event_record& record) = 0;
  // The "EventMessageFile" and "ParameterMessageFile" values of the log's source.
  virtual void message_files(const std::string& log, const std::string& source,
                             std::optional<std::string>& event_files,
                             std::optional<std::string>& parameter_file) = 0;
  // The message of event_id from one message file, formatted with the arguments
  // (line breaks of the message text removed), or nothing.
  virtual std::optional<std::string> format_message(const std::string& file, uint32_t event_id,
                                                    const std::vector<std::string>& arguments) = 0;
  // The parameter message file of one record: loaded, asked by message id, released.
  virtual bool load_parameter_file(const std::string& file) = 0;
  virtual std::optional<std::string> parameter_message(uint32_t id) = 0;
  virtual void release_parameter_file() = 0;
};

// What the newer functions give for one event (its eight rendered values and the
// publisher's message).
struct event6_record {
  uint64_t record_id = 0;
  std::string provider;
  std::optional<std::string> source;  // read but not used
  uint16_t event_id = 0;
  uint8_t level = 0;
  uint64_t keywords = 0;
  uint64_t time_created = 0;  // 100 ns ticks since 1601
  std::optional<std::string> message;
  enum class data_kind { none, list, text } data = data_kind::none;
  std::vector<std::string> data_list;
  std::string data_text;
};

class eventlog6_source {
 public:
  virtual ~eventlog6_source() = default;
  // Opens the channel and the render context; `count` is its number of records.
  // Failures are logged by the source with their system texts.
  virtual int open(const std::string& name, uint64_t& count) = 0;
  // The record id of the oldest event; found is false for an empty channel.
  virtual int first_record_id(bool& found, uint64_t& record_id) = 0;
  // Starts the query of the events after this record id.
  virtual int query_after(uint64_t record_id) = 0;
  // The next event of the query; SUCCEED with none_left when there is no more.
  virtual int next(event6_record& record, bool& none_left, uint64_t expected_id) = 0;
  // Closes the query and the render context.
  virtual void close() = 0;
};

// The system behind the event log items: its major version chooses the family.
struct eventlog_system {
  virtual ~eventlog_system() = default;
  virtual unsigned major_version() = 0;
  virtual std::unique_ptr<classic_eventlog_source> classic() = 0;
  // Nothing when the newer functions cannot be loaded (the source has logged why).
  virtual std::unique_ptr<eventlog6_source> newer() = 0;
};
