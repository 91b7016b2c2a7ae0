// The web page items against a small HTTP server: the request, the response as
// the value, regexp output, size limits and failures.
#include <gtest/gtest.h>

#include <string>

#include "fake_server.h"
#include "item_eval.h"
#include "trv/net_probe_items.h"

namespace {

using namespace netprobe_test;
using netfs_test::check_case;
using netfs_test::evaluate;
using netfs_test::item_case;

// Each fetch serves one canned response to one request, and the tests compare the request the
// server read with the result the item gave. This page is the shared response: its Content-Length
// of 20 covers both lines with their line ends, and an extra blank line follows, so trimming at
// the end shows up in the value. Tests that need no answer call the item functions directly, use a
// closed port, or run a server that stalls. Failures to connect or to finish in time are
// successful items with an empty or zero value.
const char kPage[] = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nServer: fake\r\n\r\nfirst line\r\nsecond\r\n\r\n";

// What a key evaluated against a server that answers one request with `response`
// gave, and the request that server received.
struct exchange {
  int rc = FAIL;
  item_result result;
  std::string request;
};

// The request is copied with its length before the response goes out, and stays empty if receiving
// fails. The return code is passed on unchecked, so callers assert it themselves.
exchange fetch(const std::string& key_format, const std::string& response) {
  exchange seen;
  {
    fake_tcp_server server([&](trv_conn& conn) {
      if (trv_comms_receive(&conn, 0, 0) != FAIL) seen.request.assign(conn.data, conn.received_len);
      send_text(conn, response);
    });
    seen.rc = evaluate(trv_format(key_format.c_str(), server.port_text().c_str()), seen.result);
  }
  return seen;
}

TEST(WebPage, Parameters) {
  // The regexp item needs its fourth parameter, so a key with three is refused for the count
  // before the host is looked at. Its fifth parameter is a length, for which both -1 and
  // 2147483647 are out of range.
  const item_case cases[] = {
      {"web.page.get", "Invalid first parameter."},
      {"web.page.get[,/]", "Invalid first parameter."},
      {"web.page.get[host,/,80,x]", "Too many parameters."},
      {"web.page.get[host,/,http]", "Invalid third parameter."},
      {"web.page.get[host,/,65536]", "Invalid third parameter."},
      {"web.page.perf[host,/,-1]", "Invalid third parameter."},
      {"web.page.perf[a,b,c,d]", "Too many parameters."},
      {"web.page.regexp[host,,]", "Invalid number of parameters."},
      {"web.page.regexp[host]", "Invalid number of parameters."},
      {"web.page.regexp[a,b,80,d,1,f,g]", "Too many parameters."},
      {"web.page.regexp[,,,x]", "Invalid first parameter."},
      {"web.page.regexp[host,,x,x]", "Invalid third parameter."},
      {"web.page.regexp[host,,,x,abc]", "Invalid fifth parameter."},
      {"web.page.regexp[host,,,x,-1]", "Invalid fifth parameter."},
      {"web.page.regexp[host,,,x,2147483647]", "Invalid fifth parameter."},
  };
  for (const item_case& c : cases) check_case(c);
}

// A line break in the host or path would add lines of its own to the request.
TEST(WebPage, LineBreaksInHostOrPathAreRefused) {
  // The request is built by hand, so the parameters reach the functions without passing through
  // the key parser.
  item_request request;
  request.key = "web.page.get";
  request.params = {"127.0.0.1", "index.html\r\nX-Injected: 1", "80"};
  item_result result;
  EXPECT_EQ(SYSINFO_RET_FAIL, web_page_get(request, result));
  EXPECT_EQ("Invalid second parameter.", result.message);
  request.params = {"127.0.0.1\nX-Injected: 1", "", "80"};
  // A fresh result, so the message left by the first call cannot satisfy this check.
  item_result host_result;
  EXPECT_EQ(SYSINFO_RET_FAIL, web_page_perf(request, host_result));
  EXPECT_EQ("Invalid first parameter.", host_result.message);
}

TEST(WebPage, GetSendsTheRequestAndReturnsTheResponse) {
  for (const char* path : {"index.html", "/index.html"}) {
    exchange seen = fetch(std::string("web.page.get[127.0.0.1,") + path + ",%s]", kPage);
    ASSERT_EQ(SUCCEED, seen.rc);
    EXPECT_EQ(RESULT_TEXT, seen.result.kinds);
    // The value keeps the headers and loses every line end after the last text, including the one
    // that Content-Length counts.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 20\r\nServer: fake\r\n\r\nfirst line\r\nsecond",
              seen.result.text_value);
    // A path with or without its leading slash gives the same request line. The Host header
    // repeats the parameter without the port, although the server listens on a port of its own.
    EXPECT_EQ("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", seen.request) << path;
  }
  exchange seen = fetch("web.page.get[localhost,,%s]", kPage);
  EXPECT_EQ("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", seen.request);
}

TEST(WebPage, LongAndBinaryPagesAreCut) {
  const std::string big = "HTTP/1.1 200 OK\r\n\r\n" + std::string(200000, 'b');
  exchange seen = fetch("web.page.get[127.0.0.1,,%s]", big);
  // The limit covers headers and body together: 19 bytes of header leave room for 65516 of the
  // 200000 letters.
  EXPECT_EQ(big.substr(0, 65535), seen.result.text_value);
  // The length, 19 + 6 + 1 + 5 = 31, is spelled out because the text holds a NUL, where a plain
  // literal would end. The value stops at that NUL.
  seen = fetch("web.page.get[127.0.0.1,,%s]", std::string("HTTP/1.1 200 OK\r\n\r\nbefore\0after", 31));
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nbefore", seen.result.text_value);
  // Beyond 64 KiB the regexp item still sees the page (up to 1 MiB).
  seen = fetch("web.page.regexp[127.0.0.1,,%s,^tail ([a-z]+),,\\1]",
               "HTTP/1.1 200 OK\r\n\r\n" + std::string(300000, 'b') + "\r\ntail found\r\n");
  EXPECT_EQ("found", seen.result.string_value);
}

TEST(WebPage, Regexp) {
  struct regexp_case {
    const char* params;  // after host and port: regexp, fifth, output
    const char* value;
  };
  // Without an output template the value is the matched text, not its whole line: the pattern line
  // finds "first line" and returns "line". The headers are searched as well as the body, and a
  // page without a match gives an empty string with success.
  const regexp_case cases[] = {
      {"Server: (.*)", "Server: fake"},
      {"Server: (.*),,\\1", "fake"},
      {"Server: (.*),100,<\\1>", "<fake>"},
      {"^second$", "second"},  // the carriage return before the line feed is not part of the line
      {"Content-Length: ([0-9]+),,\\1", "20"},
      {"no such text", ""},
      {"line", "line"},  // the first line that matches
  };
  for (const regexp_case& c : cases) {
    // The pieces are joined before the port is formatted in, so a percent sign in params would be
    // read as part of the format.
    exchange seen = fetch(std::string("web.page.regexp[127.0.0.1,,%s,") + c.params + "]", kPage);
    ASSERT_EQ(SUCCEED, seen.rc) << c.params;
    EXPECT_EQ(RESULT_STRING, seen.result.kinds) << c.params;
    EXPECT_EQ(c.value, seen.result.string_value) << c.params;
  }
}

TEST(WebPage, Perf) {
  exchange seen = fetch("web.page.perf[127.0.0.1,,%s]", kPage);
  ASSERT_EQ(SUCCEED, seen.rc);
  EXPECT_EQ(RESULT_DOUBLE, seen.result.kinds);
  // Zero is the value of a page that could not be fetched, so a fetched one must lie above it.
  EXPECT_GT(seen.result.double_value, 0.0);
}

TEST(WebPage, FailuresGiveTheDownValue) {
  uint16_t port = 0;
  {
    trv_test::listening_port closed;
    ASSERT_TRUE(closed.open("127.0.0.1"));
    port = closed.port();
  }
  const std::string p = std::to_string(port);
  // The keys are named strings because the table below takes pointers into them.
  const std::string get = "web.page.get[127.0.0.1,," + p + "]";
  const std::string perf = "web.page.perf[127.0.0.1,," + p + "]";
  const std::string regexp = "web.page.regexp[127.0.0.1,," + p + ",x]";
  // The null message stands for success: each item gives the empty value of its own kind instead
  // of an error.
  const item_case cases[] = {
      {get.c_str(), nullptr, RESULT_TEXT, 0, 0, ""},
      {perf.c_str(), nullptr, RESULT_DOUBLE, 0, 0.0},
      {regexp.c_str(), nullptr, RESULT_STRING, 0, 0, ""},
  };
  for (const item_case& c : cases) check_case(c);
}

// A server that never answers, or one that sends the page a byte at a time
// without end, is given up at Timeout.
TEST(WebPage, SlowServersAreGivenUpAtTimeout) {
  timeout_setting timeout(1);
  for (const bool trickle : {false, true}) {
    // Both this flag and the result live outside the block, so the flag outlasts the server whose
    // handler reads it, and the result can be checked after the server has gone.
    std::atomic<bool> done{false};
    item_result result;
    const auto start = std::chrono::steady_clock::now();
    {
      fake_tcp_server server([&](trv_conn& conn) {
        for (int i = 0; i < 300 && !done; ++i) {
          if (trickle) send_text(conn, "y");
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      });
      ASSERT_EQ(SUCCEED, evaluate(trv_format("web.page.get[127.0.0.1,,%s]", server.port_text().c_str()), result));
      EXPECT_LT(seconds_since(start), 20.0) << (trickle ? "trickle" : "silent");
      done = true;
    }
    // In the trickle round some bytes did arrive, but a page cut off by the timeout is dropped
    // whole, not returned in part.
    EXPECT_EQ("", result.text_value);
  }
}

}  // namespace
