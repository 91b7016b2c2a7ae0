// Shared pieces of the event log item tests: an active-check context whose values
// land in its buffer (nothing is sent), an in-memory event log system, and one check
// of an item as the item runner does it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../active/active_test_support.h"
#include "active/eventlog_checks.h"
#include "fake_eventlog.h"

namespace eventlog_test {

// What one buffered value carried.
struct sent_value {
  std::string value;
  uint64_t lastlogsize = 0;
  int timestamp = 0;
  std::string source;
  int severity = 0;
  int eventid = 0;
};

class EventlogItems : public active_test::ActiveTest {
 protected:
  void SetUp() override {
    ActiveTest::SetUp();
    trv_settings().buffer_send = 3600;
    context_.host = "127.0.0.1";
    context_.port = active_test::closed_port();
    init_value_buffer(context_.buffer, trv_settings().buffer_size);
  }

  active_item& add_item(const std::string& key, int refresh = 10, uint64_t lastlogsize = 0) {
    add_check(context_.items, key.c_str(), key.c_str(), refresh, lastlogsize, 0);
    for (auto& entry : context_.items) {
      if (entry->key_orig == key) return *entry;
    }
    throw std::runtime_error("item not added");
  }

  int check(active_item& item, std::string* error = nullptr) {
    uint64_t lastlogsize_sent = item.lastlogsize;
    std::string text;
    fake_eventlog::system system(log_);
    const int ret = (item.flags & TRV_AI_EVENTLOG_EXT)
                        ? check_eventlog_ext_item(context_, item, system, &lastlogsize_sent, text)
                        : check_eventlog_item(context_, item, system, &lastlogsize_sent, text);
    if (error != nullptr) *error = text;
    last_sent_ = lastlogsize_sent;
    return ret;
  }

  // The values buffered since the last call (the buffer is emptied as a send would).
  std::vector<sent_value> take() {
    std::vector<sent_value> values;
    value_buffer& buffer = context_.buffer;
    for (int i = 0; i < buffer.count; i++) {
      const buffered_value& b = buffer.elements[i];
      if (b.has_value) values.push_back({b.value, b.lastlogsize, b.timestamp, b.source, b.severity, b.eventid});
      buffer.elements[i] = buffered_value();
    }
    buffer.count = 0;
    buffer.persistent_count = 0;
    return values;
  }

  std::vector<std::string> take_messages() {
    std::vector<std::string> messages;
    for (const sent_value& v : take()) messages.push_back(v.value);
    return messages;
  }

  active_check_context context_;
  fake_eventlog::state log_;
  uint64_t last_sent_ = 0;
};

}  // namespace eventlog_test
