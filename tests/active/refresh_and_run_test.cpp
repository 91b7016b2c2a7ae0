// The "active checks" request and its exchange with a server, and running the
// due items of the list.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "active_test_support.h"

namespace {

using active_test::ActiveTest;
using active_test::closed_port;
using active_test::fake_server;

// Builds the "active checks" request from the agent settings, exchanges it with a fake server on
// this machine and runs the items of the list that comes back. The request tests change settings
// and compare the whole text that build_list_request writes. The others carry one
// active_check_context through parsing, refreshing and passes, so the items, buffered values and
// failure state left by one step are what the next is checked against. A context goes through
// init_active_metrics before it is given a list. Due times are written into nextcheck rather than
// waited for.
std::string request_text() {
  trv_json_doc doc;
  build_list_request(doc);
  return doc.text;
}

// A metric whose value the test sets, for HostMetadataItem.
std::string g_metadata_value;
int metadata_handler(const item_request&, item_result& result) {
  set_result_string(result, g_metadata_value);
  return SYSINFO_RET_OK;
}

class ListRequest : public ActiveTest {
 protected:
  void SetUp() override {
    ActiveTest::SetUp();
    // A function-local static is initialised once per process, while SetUp runs before every test
    // of the fixture: the metric is registered the first time, and later tests see the kept
    // outcome.
    static const bool registered = [] {
      std::string error;
      return register_metric({"test.metadata", 0, metadata_handler, nullptr}, error) == SUCCEED;
    }();
    ASSERT_TRUE(registered);
  }
};

TEST_F(ListRequest, MembersComeInOrderAndOnlyWhenSet) {
  // The reference reaches the settings that build_list_request reads, so each block below starts
  // from what the block before has left.
  agent_settings& s = trv_settings();
  EXPECT_EQ(R"({"request":"active checks","host":"test-host"})", request_text());

  s.listen_ip = "127.0.0.1,::1";
  s.listen_port = 23456;
  EXPECT_EQ(R"({"request":"active checks","host":"test-host","ip":"127.0.0.1","port":23456})", request_text());

  s.host_metadata = "Linux \"web\"";
  s.host_metadata_item = "agent.hostname";  // HostMetadata wins
  EXPECT_EQ(R"({"request":"active checks","host":"test-host","host_metadata":"Linux \"web\"","ip":"127.0.0.1","port":23456})",
            request_text());

  // With HostMetadata gone the item set above takes over, and agent.hostname gives "test-host".
  s.host_metadata.reset();
  s.listen_ip.reset();
  s.listen_port = 10050;
  EXPECT_EQ(R"({"request":"active checks","host":"test-host","host_metadata":"test-host"})", request_text());
}

// The item's value goes through four cases: too long, exactly at the limit, not UTF-8, and none at
// all because the key is unknown. In the last two the request is still built, without
// "host_metadata".
TEST_F(ListRequest, HostMetadataItemIsCheckedAndCut) {
  trv_settings().host_metadata_item = "test.metadata";

  // 300 two-byte characters: the first 255 go out.
  std::string long_text;
  for (int i = 0; i < 300; i++) long_text += "\xc3\xa9";
  g_metadata_value = long_text;
  // The limit counts characters, not bytes: 255 characters of two bytes are 510 bytes out of 600,
  // so the cut falls between two characters.
  EXPECT_EQ(R"({"request":"active checks","host":"test-host","host_metadata":")" + long_text.substr(0, 510) + "\"}",
            request_text());
  EXPECT_EQ(1, log_count("the returned value of \"test.metadata\" item specified by \"HostMetadataItem\" configuration "
                         "parameter is too long, using first 255 characters"));

  g_metadata_value = std::string(255, 'x');
  EXPECT_EQ(R"({"request":"active checks","host":"test-host","host_metadata":")" + g_metadata_value + "\"}",
            request_text());

  // The byte 0xff cannot occur in UTF-8. The space after it ends the hex escape; a "b" straight
  // after would be read as one more hex digit.
  g_metadata_value = "bad \xff byte";
  EXPECT_EQ(R"({"request":"active checks","host":"test-host"})", request_text());
  EXPECT_EQ(1, log_count("cannot get host metadata using \"test.metadata\" item specified by \"HostMetadataItem\" "
                         "configuration parameter: returned value is not an UTF-8 string"));

  trv_settings().host_metadata_item = "no.such.key";
  EXPECT_EQ(R"({"request":"active checks","host":"test-host"})", request_text());
  // The two patterns cover both line endings, and one message can match just one of them, so the
  // sum is 1. Ending at the line break also shows that no reason follows "parameter".
  EXPECT_EQ(1, log_count("cannot get host metadata using \"no.such.key\" item specified by \"HostMetadataItem\" "
                         "configuration parameter\n") +
                   log_count("cannot get host metadata using \"no.such.key\" item specified by \"HostMetadataItem\" "
                             "configuration parameter\r\n"));
}

class RefreshAndRun : public ActiveTest {
 protected:
  void SetUp() override {
    ActiveTest::SetUp();
    context_.host = "127.0.0.1";
    init_active_metrics(context_);
  }

  // Searches by key_orig, not by key. The record stays owned by the context, so the pointer is
  // good until a list drops the item. An unknown key gives null, which the callers do not check
  // for.
  active_item* item(const std::string& key_orig) {
    for (auto& entry : context_.items) {
      if (entry->key_orig == key_orig) return entry.get();
    }
    return nullptr;
  }

  active_check_context context_;
};

TEST_F(RefreshAndRun, RefreshSendsTheRequestFramedAndAppliesTheReply) {
  fake_server server;
  ASSERT_TRUE(server.start([](const std::string&) {
    return std::string(R"({"response":"success","data":[{"key":"agent.ping","delay":30,"lastlogsize":0,"mtime":0}]})");
  }));
  context_.port = server.port();
  ASSERT_EQ(SUCCEED, refresh_active_checks(context_));
  server.stop();
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ(R"({"request":"active checks","host":"test-host"})", server.requests()[0]);
  ASSERT_EQ(1u, context_.items.size());
  EXPECT_EQ("agent.ping", context_.items[0]->key);
}

TEST_F(RefreshAndRun, FailingRequestsWarnWhenTheyStartAndWhenTheyEnd) {
  const uint16_t away = closed_port();
  fake_server server;
  ASSERT_TRUE(server.start([](const std::string&) {
    return std::string(R"({"response":"success","data":[{"key":"agent.ping","delay":30,"lastlogsize":0,"mtime":0}]})");
  }));
  context_.port = server.port();
  ASSERT_EQ(SUCCEED, refresh_active_checks(context_));

  // The context has a successful refresh behind it, so the first failure is a change of state and
  // warns; the second is no change and adds no warning.
  context_.port = away;
  EXPECT_EQ(FAIL, refresh_active_checks(context_));
  EXPECT_EQ(FAIL, refresh_active_checks(context_));
  // The list stays in force while the server cannot be reached.
  EXPECT_EQ(1u, context_.items.size());
  context_.port = server.port();
  EXPECT_EQ(SUCCEED, refresh_active_checks(context_));
  server.stop();

  // The two messages name different ports, the one that failed and the one that answered: the
  // failing state belongs to the context, not to an address.
  EXPECT_EQ(1, log_count("active check configuration update from [127.0.0.1:" + std::to_string(away) +
                         "] started to fail ("));
  EXPECT_EQ(1, log_count("active check configuration update from [127.0.0.1:" + std::to_string(server.port()) +
                         "] is working again"));
}

TEST_F(RefreshAndRun, DueItemsRunAndFailuresBecomeNotSupported) {
  // With the next upload an hour away and nothing listening on the port, the values stay in the
  // buffer to be counted.
  trv_settings().buffer_send = 3600;
  context_.port = closed_port();
  // Five items, a case apiece: a key_orig that differs from the key, an unknown key, an interval
  // of zero, a log file that is missing, and an item that will not be due.
  ASSERT_EQ(SUCCEED,
            parse_list_of_checks(context_, R"({"response":"success","data":[)"
                                           R"({"key":"agent.ping","key_orig":"ping.orig","delay":30,"lastlogsize":0,"mtime":0},)"
                                           R"({"key":"no.such.key","delay":30,"lastlogsize":0,"mtime":0},)"
                                           R"({"key":"agent.hostname","delay":"0","lastlogsize":0,"mtime":0},)"
                                           R"({"key":"log[/tmp/x]","delay":30,"lastlogsize":0,"mtime":0},)"
                                           R"({"key":"agent.version","delay":30,"lastlogsize":0,"mtime":0}]})"));
  item("agent.version")->nextcheck = static_cast<int>(std::time(nullptr)) + 1000;  // not due yet

  const int before = static_cast<int>(std::time(nullptr));
  process_active_checks(context_);
  // The log item's missing file is a suppressed failure the first time: no value.
  ASSERT_EQ(3, context_.buffer.count);
  const struct {
    const char* key;
    const char* value;
    unsigned char state;
  } expected[] = {{"ping.orig", "1", TRV_ITEM_NORMAL},
                  {"no.such.key", "Unsupported item key.", TRV_ITEM_NOT_SUPPORTED},
                  {"agent.hostname", "Incorrect update interval.", TRV_ITEM_NOT_SUPPORTED}};
  for (int i = 0; i < 3; i++) {
    const buffered_value& element = context_.buffer.elements[i];
    EXPECT_EQ(expected[i].key, element.key);
    EXPECT_EQ(expected[i].value, element.value);
    EXPECT_EQ(expected[i].state, element.state) << element.key;
    EXPECT_EQ("test-host", element.host);
  }
  // The failure shows in the item's count, but neither in its state nor in the buffer.
  EXPECT_EQ(1, item("log[/tmp/x]")->log_error_count);
  EXPECT_EQ(TRV_ITEM_NORMAL, item("log[/tmp/x]")->state);
  EXPECT_EQ(1, log_count("active check \"no.such.key\" is not supported: Unsupported item key."));
  EXPECT_EQ(1, log_count("active check \"agent.hostname\" is not supported: Incorrect update interval."));

  active_item* ping = item("ping.orig");
  EXPECT_EQ(0, ping->flags & TRV_AI_NEW);
  EXPECT_GE(ping->nextcheck, before + 30);
  EXPECT_EQ(TRV_ITEM_NOT_SUPPORTED, item("no.such.key")->state);

  // The schedule alone does not retry a not-supported item; the next list does, once.
  item("no.such.key")->nextcheck = 0;
  // Both items are now due by time, yet the pass adds one value, 3 + 1 = 4: no.such.key is not
  // supported and is passed over.
  ping->nextcheck = 0;
  process_active_checks(context_);
  EXPECT_EQ(4, context_.buffer.count);  // only the ping
  // A list with no.such.key alone drops the other four items and makes the kept one runnable
  // again. Its next run fails the same way, which stores a fifth value, logs a second warning and
  // makes it not runnable once more.
  ASSERT_EQ(SUCCEED,
            parse_list_of_checks(context_, R"({"response":"success","data":[)"
                                           R"({"key":"no.such.key","delay":30,"lastlogsize":0,"mtime":0}]})"));
  ASSERT_EQ(1u, context_.items.size());
  EXPECT_TRUE(item_is_runnable(*item("no.such.key")));
  process_active_checks(context_);
  EXPECT_EQ(5, context_.buffer.count);
  EXPECT_FALSE(item_is_runnable(*item("no.such.key")));
  EXPECT_EQ(2, log_count("active check \"no.such.key\" is not supported: Unsupported item key."));
}

}  // namespace

namespace {

class ConnectionMode : public active_test::ActiveTest {};

TEST_F(ConnectionMode, ATLSConnectValueThatNamesNoModeFailsBothExchanges) {
  // Both exchanges look at the mode before they connect, so the closed port never comes into play
  // and the logged reason is the bad value itself.
  trv_settings().tls[trv_tls_setting::connect] = "tls-please";
  active_check_context context;
  context.host = "127.0.0.1";
  context.port = active_test::closed_port();
  init_active_metrics(context);
  EXPECT_EQ(FAIL, refresh_active_checks(context));
  EXPECT_EQ(1, log_count("started to fail (unsupported TLSConnect value \"tls-please\")"));

  trv_settings().buffer_send = 1;
  // Moves the last send back by BufferSend seconds, 1 here, so that the upload is due at once.
  context.buffer.lastsent -= 1;
  ASSERT_EQ(SUCCEED, process_value(context.buffer, "127.0.0.1", context.port, "test-host", "k", "v", 0, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(FAIL, send_buffer(context.buffer, "127.0.0.1", context.port));
  // No step is named: the connection was never tried.
  EXPECT_EQ(1, log_count("active check data upload to [127.0.0.1:" + std::to_string(context.port) +
                         "] started to fail (unsupported TLSConnect value \"tls-please\")"));
  EXPECT_EQ(1, context.buffer.count);
}

}  // namespace

// Counts its evaluations, to see how many items a pass ran.
int g_evaluations = 0;
int counting_handler(const item_request&, item_result& result) {
  ++g_evaluations;
  set_result_uint64(result, 1);
  return SYSINFO_RET_OK;
}

// Builds the server's reply for the items from first up to but not including last:
// numbered_list(0, 2) names test.count[0] and test.count[1]. Lists with overlapping ranges
// therefore share keys.
std::string numbered_list(int first, int last) {
  std::string reply = R"({"response":"success","data":[)";
  for (int i = first; i < last; ++i) {
    if (i != first) reply += ',';
    reply += R"({"key":"test.count[)" + std::to_string(i) + R"(]","delay":1,"lastlogsize":0,"mtime":0})";
  }
  return reply + "]}";
}

// Ten thousand items at delay 1 s: a pass runs every due item once, so each is due
// again one second later, and taking a changed list keeps the items it still has
// (the same records, with their schedule) and drops the others.
TEST_F(RefreshAndRun, TenThousandItemsAtOneSecond) {
  constexpr int kItems = 10000;
  static const bool registered = [] {
    std::string error;
    return register_metric({"test.count", METRIC_HAS_PARAMS, counting_handler, "1"}, error) == SUCCEED;
  }();
  ASSERT_TRUE(registered);
  // A buffer that holds the whole pass, made afresh for the larger size.
  trv_settings().buffer_size = 65535;
  trv_settings().buffer_send = 3600;
  context_.buffer = value_buffer{};
  init_active_metrics(context_);

  ASSERT_EQ(SUCCEED, parse_list_of_checks(context_, numbered_list(0, kItems).c_str()));
  ASSERT_EQ(static_cast<size_t>(kItems), context_.items.size());
  g_evaluations = 0;
  // The pass may cross into another second. An item run at second t is next due at t + 1, and t
  // lies between before and after, which gives the two bounds checked below.
  const int before = now_seconds();
  process_active_checks(context_);
  const int after = now_seconds();
  EXPECT_EQ(kItems, g_evaluations);
  for (const auto& entry : context_.items) {
    ASSERT_GE(entry->nextcheck, before + 1) << entry->key;
    ASSERT_LE(entry->nextcheck, after + 1) << entry->key;
  }

  // The second half goes, a new tenth comes; the kept items are the same records.
  const active_item* kept = context_.items.find("test.count[123]");
  ASSERT_NE(nullptr, kept);
  const int kept_nextcheck = kept->nextcheck;
  // Items 5000 to 9999 go with this list; the next one keeps 0 to 4999 and adds 5000 to 5999 as
  // new, 6000 in all.
  ASSERT_EQ(SUCCEED, parse_list_of_checks(context_, numbered_list(0, kItems / 2).c_str()));
  ASSERT_EQ(SUCCEED, parse_list_of_checks(context_, numbered_list(0, kItems / 2 + kItems / 10).c_str()));
  EXPECT_EQ(static_cast<size_t>(kItems / 2 + kItems / 10), context_.items.size());
  // The address is compared, not just the contents: a record made anew under the same key would
  // have lost its schedule.
  EXPECT_EQ(kept, context_.items.find("test.count[123]"));
  EXPECT_EQ(kept_nextcheck, kept->nextcheck);
  EXPECT_EQ(nullptr, context_.items.find("test.count[9999]"));
  for (const auto& entry : context_.items) {
    ASSERT_EQ(entry.get(), context_.items.find(entry->key_orig)) << entry->key_orig;
  }
}
