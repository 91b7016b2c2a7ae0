// The metric framework: the result record, the registry of item keys and their
// handlers, evaluation of a key with aliases and user parameters, the print and
// test output, and running a handler on a data thread with a time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "trv/item_key.h"

// Kind bits of a result.
constexpr int RESULT_UINT64 = 1;
constexpr int RESULT_DOUBLE = 2;
constexpr int RESULT_STRING = 4;
constexpr int RESULT_TEXT = 8;
constexpr int RESULT_LOG = 16;
constexpr int RESULT_MESSAGE = 32;

// One event log or log file record.
struct log_record {
  std::string value;
  std::string source;
  int timestamp = 0;
  int logeventid = 0;
  int severity = 0;
};

// One measurement, in one or more kinds at once, plus a message when it failed.
// A field is meaningful only while its bit is set in `kinds`.
struct item_result {
  uint64_t uint_value = 0;
  double double_value = 0;
  std::string string_value;
  std::string text_value;
  std::unique_ptr<log_record> log_value;
  std::string message;
  int kinds = 0;
};

void result_init(item_result& result);
void result_release(item_result& result);

void set_result_uint64(item_result& result, uint64_t value);
void set_result_double(item_result& result, double value);
void set_result_string(item_result& result, std::string value);
void set_result_text(item_result& result, std::string value);
void set_result_log(item_result& result, log_record value);
void set_result_message(item_result& result, std::string message);

// Accessors: the value of that kind, converted and cached on demand, or nullptr.
const uint64_t* result_as_uint64(item_result& result);
const double* result_as_double(item_result& result);
const std::string* result_as_string(item_result& result);
const std::string* result_as_text(item_result& result);
const log_record* result_as_log(item_result& result);
const std::string* result_message(const item_result& result);
// The accessor for one kind bit, as an untyped address; nullptr for any other value.
const void* result_value_by_kind(item_result& result, int kind);

// A handler returns 0 on success and 1 on failure with a message in the result.
constexpr int SYSINFO_RET_OK = 0;
constexpr int SYSINFO_RET_FAIL = 1;
using metric_handler = int (*)(const item_request& request, item_result& result);

constexpr unsigned METRIC_HAS_PARAMS = 1;
constexpr unsigned METRIC_USER_PARAMETER = 4;

// One row of an item table, as the tables are written.
struct metric_row {
  const char* key;
  unsigned flags;
  metric_handler handler;
  const char* test_param;  // nullptr when the key has none
};

// Registry.
void build_metric_registry();
int register_metric(const metric_row& row, std::string& error);
void free_metric_registry();
// Releases what items set up on the calling thread for the system's object
// services (COM on Windows, for WMI items); nothing where there are none.
void release_item_services_for_thread();
int register_user_parameter(const char* key, const char* command, std::string& error);

// Aliases.
void define_alias(const char* name, const char* value);
const char* alias_lookup(const char* key);
void free_aliases();
void print_aliases();

// Evaluation.
constexpr unsigned EVAL_LOCAL = 1;
constexpr unsigned EVAL_WITH_ALIAS = 4;
int evaluate_item(const char* key, unsigned flags, item_result& result);

// Expands a user parameter's command template with the request's parameters.
// On failure the message is in `error` and the result is FAIL.
int expand_command_template(const char* command, const item_request& request, std::string& expanded,
                            std::string& error);

// Print and test output.
void print_item(const char* key);
void print_all_items();

// Runs a handler on a data thread within the Timeout setting. The handler may be left
// running past the time-out, so whatever it captures must stay valid on its own.
using threaded_handler = std::function<int(const item_request& request, item_result& result)>;
int trv_execute_threaded_metric(threaded_handler handler, const item_request& request, item_result& result);

// Text of the handler result for messages that quote the computer's error.
constexpr const char* TRV_NOTSUPPORTED = "TRV_NOTSUPPORTED";
