// The value buffer: storing with persistent values, eviction while sending fails,
// when the buffer is sent, the "agent data" document and the server's reply.
#include <gtest/gtest.h>

#include <string>

#include "active_test_support.h"
#include "trv/json.h"

namespace {

using active_test::ActiveTest;
using active_test::closed_port;
using active_test::fake_server;

// Stores values with process_value and follows them through eviction, the upload and the server's
// reply. The fixture holds one value_buffer, sized from the settings, and a port that stays 0
// until a test points it at a closed port or at a fake_server. A failed upload leaves the values
// in place, so the closed port is how the tests fill the buffer and watch what gives way. Where an
// upload has to be due, lastsent is moved back instead of waiting. The document tests skip the
// network and compare the text that build_data_document writes.
const char kSuccess[] = R"({"response":"success","info":"processed: 1; failed: 0; total: 1; seconds spent: 0.000055"})";

class ValueBuffer : public ActiveTest {
 protected:
  void SetUp() override {
    ActiveTest::SetUp();
    init_value_buffer(buffer_, trv_settings().buffer_size);
  }

  // A value as a log reader (persistent) or a plain item stores it.
  int store(const std::string& key, const std::string& value, bool persistent = false) {
    // Flags and lastlogsize go together here: a persistent value is stored as a log line with a
    // position, a plain one with no flags and a null pointer.
    const unsigned char flags = persistent ? (TRV_AI_LOG | TRV_AI_PERSISTENT) : 0;
    const uint64_t lastlogsize = 1;
    return process_value(buffer_, "127.0.0.1", port_, "test-host", key.c_str(), value.c_str(), TRV_ITEM_NORMAL,
                         persistent ? &lastlogsize : nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, flags);
  }

  // Gives the keys in buffer order, oldest first. The first count elements are the ones in use.
  std::vector<std::string> keys() const {
    std::vector<std::string> result;
    for (int i = 0; i < buffer_.count; i++) result.push_back(buffer_.elements[i].key);
    return result;
  }

  value_buffer buffer_;
  uint16_t port_ = 0;
};

TEST_F(ValueBuffer, HalfTheBufferAtMostHoldsPersistentValues) {
  port_ = closed_port();
  // The buffer has 100 places here, so 50 persistent values are the half that is allowed, and the
  // fiftieth still fits.
  for (int i = 1; i <= 50; i++) ASSERT_EQ(SUCCEED, store("log", "line " + std::to_string(i), true)) << i;
  EXPECT_EQ(50, buffer_.persistent_count);
  EXPECT_EQ(0, log_count("buffer is full, cannot store persistent value"));

  // The line is refused, not stored at the cost of an older one; FAIL is how the caller learns
  // that it was not taken.
  EXPECT_EQ(FAIL, store("log", "line 51", true));
  EXPECT_EQ(1, log_count("buffer is full, cannot store persistent value"));
  EXPECT_EQ(50, buffer_.count);
  // Plain values still fit, and sending was tried because half the buffer is persistent.
  EXPECT_EQ(SUCCEED, store("agent.ping", "1"));
  EXPECT_EQ(51, buffer_.count);
  EXPECT_EQ(1, log_count("active check data upload to [127.0.0.1:" + std::to_string(port_) + "] started to fail ([connect] "));
}

TEST_F(ValueBuffer, AFullBufferDropsTheOldestValueWhileSendingFails) {
  port_ = closed_port();
  for (int i = 0; i < 100; i++) ASSERT_EQ(SUCCEED, store("key" + std::to_string(i), "v"));
  ASSERT_EQ(100, buffer_.count);

  ASSERT_EQ(SUCCEED, store("new", "v"));
  std::vector<std::string> expected;
  // key0 is the one dropped: key1 to key99 move down one place and the new value goes last.
  for (int i = 1; i < 100; i++) expected.push_back("key" + std::to_string(i));
  expected.push_back("new");
  EXPECT_EQ(expected, keys());
  // Every failed attempt is a debug message; the warning comes once.
  EXPECT_EQ(1, log_count("started to fail"));
}

TEST_F(ValueBuffer, APlainValueReplacesTheFirstElementOfItsKeyEvenAPersistentOne) {
  port_ = closed_port();
  ASSERT_EQ(SUCCEED, store("a", "1"));
  ASSERT_EQ(SUCCEED, store("log", "line 1", true));
  ASSERT_EQ(SUCCEED, store("b", "2"));
  ASSERT_EQ(SUCCEED, store("log", "line 2", true));
  // Two plain and two persistent values are in already; 96 more fill the 100 places, so that the
  // next store has to evict.
  for (int i = 0; i < 96; i++) ASSERT_EQ(SUCCEED, store("k" + std::to_string(i), "v"));
  ASSERT_EQ(100, buffer_.count);
  ASSERT_EQ(2, buffer_.persistent_count);

  // A plain value of "log" takes the place of the first "log" line.
  ASSERT_EQ(SUCCEED, store("log", "position update"));
  EXPECT_EQ(2, buffer_.persistent_count);
  // The removed line was at index 1. The elements after it move down by one and the new value goes
  // to the end, index 99, not into the gap.
  EXPECT_EQ("a", buffer_.elements[0].key);
  EXPECT_EQ("b", buffer_.elements[1].key);
  EXPECT_EQ("line 2", buffer_.elements[2].value);
  EXPECT_EQ("position update", buffer_.elements[99].value);

  // A persistent value evicts the first element that is not persistent.
  ASSERT_EQ(SUCCEED, store("log", "line 3", true));
  EXPECT_EQ(3, buffer_.persistent_count);
  EXPECT_EQ("b", buffer_.elements[0].key);
  EXPECT_EQ("line 2", buffer_.elements[1].value);
  EXPECT_EQ("line 3", buffer_.elements[99].value);
  EXPECT_EQ(TRV_AI_LOG | TRV_AI_PERSISTENT, buffer_.elements[99].flags);
}

TEST_F(ValueBuffer, AFullBufferIsSentAtOnce) {
  // Rules out the time limit for this test, so that a full buffer is the one reason left to send.
  trv_settings().buffer_send = 3600;
  fake_server server;
  ASSERT_TRUE(server.start([](const std::string&) { return std::string(kSuccess); }));
  port_ = server.port();

  for (int i = 0; i < 99; i++) ASSERT_EQ(SUCCEED, store("key" + std::to_string(i), "v"));
  // SUCCEED is also returned when nothing was due, so the count has to show whether a send took
  // place.
  ASSERT_EQ(SUCCEED, send_buffer(buffer_, "127.0.0.1", port_));
  EXPECT_EQ(99, buffer_.count) << "sent before it was due";

  ASSERT_EQ(SUCCEED, store("key99", "v"));
  ASSERT_EQ(100, buffer_.count);
  ASSERT_EQ(SUCCEED, send_buffer(buffer_, "127.0.0.1", port_));
  EXPECT_EQ(0, buffer_.count);
  server.stop();
  const auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  trv_json_range root, data;
  ASSERT_EQ(SUCCEED, trv_json_parse_text(requests[0].c_str(), root));
  ASSERT_EQ(SUCCEED, trv_json_enter_by_name(root, "data", data));
  int elements = 0;
  // A null position asks for the first element; after that the previous position leads to the
  // next, and null ends the list.
  for (const char* p = trv_json_next_element(data, nullptr); p != nullptr; p = trv_json_next_element(data, p)) {
    ++elements;
  }
  EXPECT_EQ(100, elements);
}

TEST_F(ValueBuffer, AnOutageLosesNoPersistentValueAndWarnsOnceEachWay) {
  trv_settings().buffer_send = 1;
  fake_server server;
  ASSERT_TRUE(server.start([](const std::string&) { return std::string(kSuccess); }));
  port_ = closed_port();  // the server is away

  int stored = 0;
  for (int i = 0; i < 60; i++) {
    if (store("log", "line " + std::to_string(i), true) == SUCCEED) stored++;
    if (i % 10 == 0) store("agent.ping", "1");
    send_buffer(buffer_, "127.0.0.1", port_);
  }
  EXPECT_EQ(50, stored);
  EXPECT_NE(0, buffer_.upload_failing_since);

  port_ = server.port();  // and back
  buffer_.lastsent -= 1;
  ASSERT_EQ(SUCCEED, send_buffer(buffer_, "127.0.0.1", port_));
  EXPECT_EQ(0, buffer_.count);
  EXPECT_EQ(0, buffer_.persistent_count);
  EXPECT_EQ(0, buffer_.upload_failing_since);
  server.stop();

  EXPECT_EQ(1, log_count("] started to fail ("));
  EXPECT_EQ(1, log_count("] is working again"));
  const auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  size_t at = 0;
  for (int i = 0; i < 50; i++) {
    at = requests[0].find("\"value\":\"line " + std::to_string(i) + "\"", at);
    ASSERT_NE(std::string::npos, at) << "line " << i << " lost or out of order";
  }
}

TEST_F(ValueBuffer, SendingWaitsForBufferSend) {
  trv_settings().buffer_send = 5;
  fake_server server;
  ASSERT_TRUE(server.start([](const std::string&) { return std::string("{\"response\":\"failed\"}"); }));
  port_ = server.port();
  ASSERT_EQ(SUCCEED, store("a", "1"));
  ASSERT_EQ(SUCCEED, send_buffer(buffer_, "127.0.0.1", port_));
  EXPECT_EQ(1, buffer_.count);

  // BufferSend seconds after the last send it goes; a reply other than "success"
  // still counts as delivery.
  buffer_.lastsent -= 5;
  ASSERT_EQ(SUCCEED, send_buffer(buffer_, "127.0.0.1", port_));
  EXPECT_EQ(0, buffer_.count);
  server.stop();
  EXPECT_EQ(1u, server.requests().size());
}

// The expected result is count times timeout, capped at 60: 10 * 3 = 30, 20 * 3 = 60 just reaches
// the cap, and 30 * 3 = 90 is cut to it.
TEST_F(ValueBuffer, ConnectTimeOutGrowsWithTheValuesUpToAMinute) {
  const struct {
    int count, timeout, expected;
  } cases[] = {{1, 3, 3}, {10, 3, 30}, {20, 3, 60}, {30, 3, 60}, {65535, 30, 60}};
  for (const auto& c : cases) EXPECT_EQ(c.expected, buffer_connect_timeout(c.count, c.timeout)) << c.count;
}

TEST_F(ValueBuffer, DataDocumentMembersDependOnTheKindOfValue) {
  port_ = closed_port();
  trv_settings().buffer_send = 3600;
  const uint64_t size = 1234;
  const int mtime = 77, timestamp = 1700000000;
  const uint16_t severity = 4;
  const uint32_t eventid = 4624;
  const int negative_mtime = -1;
  process_value(buffer_, "s", port_, "h", "plain", "1", TRV_ITEM_NORMAL, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, TRV_AI_NEW);
  process_value(buffer_, "s", port_, "h", "unsupported", "Unsupported item key.", TRV_ITEM_NOT_SUPPORTED, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  // mtime is passed but does not appear in the document: the flag is TRV_AI_LOG, while the
  // TRV_AI_LOGRT value below does get the member.
  process_value(buffer_, "s", port_, "h", "log", "line", TRV_ITEM_NORMAL, &size, &mtime, nullptr, nullptr, nullptr,
                nullptr, TRV_AI_LOG | TRV_AI_PERSISTENT);
  // The -1 is written as an unsigned 64-bit number, 2^64 - 1 = 18446744073709551615.
  process_value(buffer_, "s", port_, "h", "logrt", "line", TRV_ITEM_NORMAL, &size, &negative_mtime, nullptr, nullptr,
                nullptr, nullptr, TRV_AI_LOGRT | TRV_AI_PERSISTENT);
  process_value(buffer_, "s", port_, "h", "ev", "text", TRV_ITEM_NORMAL, &size, nullptr, &timestamp, "Security",
                &severity, &eventid, TRV_AI_EVENTLOG | TRV_AI_PERSISTENT);
  // A null value leaves out the "value" member, and the position is still sent.
  process_value(buffer_, "s", port_, "h", "meta", nullptr, TRV_ITEM_NORMAL, &size, nullptr, nullptr, nullptr, nullptr,
                nullptr, TRV_AI_LOG);
  ASSERT_EQ(6, buffer_.count);
  // Fixed times replace the ones set while storing, which makes the text exact; a different second
  // per element ties each time to its value.
  for (int i = 0; i < buffer_.count; i++) {
    buffer_.elements[i].clock = 1800000000 + i;
    buffer_.elements[i].ns = 5;
  }

  trv_json_doc doc;
  build_data_document(buffer_, doc);
  EXPECT_EQ(std::string("{\"request\":\"agent data\",\"data\":[") +
                R"({"host":"h","key":"plain","value":"1","clock":1800000000,"ns":5},)"
                R"({"host":"h","key":"unsupported","value":"Unsupported item key.","state":1,"clock":1800000001,"ns":5},)"
                R"({"host":"h","key":"log","value":"line","lastlogsize":1234,"clock":1800000002,"ns":5},)"
                R"({"host":"h","key":"logrt","value":"line","lastlogsize":1234,"mtime":18446744073709551615,"clock":1800000003,"ns":5},)"
                R"({"host":"h","key":"ev","value":"text","lastlogsize":1234,"timestamp":1700000000,"source":"Security","severity":4,"eventid":4624,"clock":1800000004,"ns":5},)"
                R"({"host":"h","key":"meta","lastlogsize":1234,"clock":1800000005,"ns":5}]})",
            doc.text);
}

// The "response" member must be there and equal "success" in that very case. Text that is not JSON
// and an empty reply both give FAIL.
TEST_F(ValueBuffer, ServerReplyIsSuccessOnlyWhenItSaysSo) {
  const struct {
    const char* reply;
    int expected;
  } cases[] = {{kSuccess, SUCCEED},
               {R"({"response":"success"})", SUCCEED},
               {R"({"response":"failed","info":"x"})", FAIL},
               {R"({"response":"Success"})", FAIL},
               {R"({"info":"success"})", FAIL},
               {"success", FAIL},
               {"", FAIL}};
  for (const auto& c : cases) EXPECT_EQ(c.expected, check_response(c.reply)) << c.reply;
}

}  // namespace
