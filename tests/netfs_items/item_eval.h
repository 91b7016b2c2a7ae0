// Evaluation of one key through the agent's registry, for the item tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trv/common.h"
#include "trv/json.h"
#include "trv/sysinfo.h"

namespace netfs_test {

// The expected outcome of one key: a message when it fails, else a value of one kind.
struct item_case {
  const char* key;
  const char* message;  // nullptr: the key succeeds
  int kind = 0;         // RESULT_UINT64, RESULT_DOUBLE, RESULT_STRING or RESULT_TEXT
  uint64_t uint_value = 0;
  double double_value = 0;
  const char* text_value = nullptr;
};

// Evaluates a key; SUCCEED or NOTSUPPORTED with the result filled.
inline int evaluate(const std::string& key, item_result& result) { return evaluate_item(key.c_str(), 0, result); }

// The unsigned value of a key that must succeed.
inline uint64_t uint_of(const std::string& key) {
  item_result result;
  EXPECT_EQ(SUCCEED, evaluate(key, result)) << key << ": " << (result_message(result) ? *result_message(result) : "");
  const uint64_t* value = result_as_uint64(result);
  EXPECT_NE(nullptr, value) << key;
  return value != nullptr ? *value : 0;
}

inline std::string string_of(const std::string& key) {
  item_result result;
  EXPECT_EQ(SUCCEED, evaluate(key, result)) << key << ": " << (result_message(result) ? *result_message(result) : "");
  const std::string* value = result_as_text(result);
  return value != nullptr ? *value : std::string();
}

inline void check_case(const item_case& c) {
  item_result result;
  const int rc = evaluate(c.key, result);
  if (c.message != nullptr) {
    EXPECT_EQ(NOTSUPPORTED, rc) << c.key;
    ASSERT_NE(nullptr, result_message(result)) << c.key;
    EXPECT_EQ(c.message, *result_message(result)) << c.key;
    return;
  }
  ASSERT_EQ(SUCCEED, rc) << c.key << ": " << (result_message(result) ? *result_message(result) : "");
  EXPECT_EQ(c.kind, result.kinds) << c.key;
  switch (c.kind) {
    case RESULT_UINT64: EXPECT_EQ(c.uint_value, result.uint_value) << c.key; break;
    case RESULT_DOUBLE: EXPECT_DOUBLE_EQ(c.double_value, result.double_value) << c.key; break;
    case RESULT_STRING: EXPECT_EQ(c.text_value, result.string_value) << c.key; break;
    case RESULT_TEXT: EXPECT_EQ(c.text_value, result.text_value) << c.key; break;
    default: ADD_FAILURE() << "no kind for " << c.key;
  }
}

// The values of one macro in a discovery document, in order; a document that is not
// {"data":[{...},...]} fails the test.
inline std::vector<std::string> discovery_values(const std::string& json, const char* macro) {
  std::vector<std::string> values;
  trv_json_range root;
  trv_json_range data;
  EXPECT_EQ(SUCCEED, trv_json_parse_text(json.c_str(), root)) << json;
  if (trv_json_enter_by_name(root, "data", data) != SUCCEED) {
    ADD_FAILURE() << "no data array in " << json;
    return values;
  }
  for (const char* p = trv_json_next_element(data, nullptr); p != nullptr; p = trv_json_next_element(data, p)) {
    trv_json_range object;
    char value[1024];
    if (trv_json_enter(p, object) != SUCCEED || trv_json_value_of(object, macro, value, sizeof(value)) != SUCCEED) {
      ADD_FAILURE() << "no " << macro << " in an element of " << json;
      continue;
    }
    values.emplace_back(value);
  }
  return values;
}

}  // namespace netfs_test
