// Reading scrapers' requests: what is accepted, the status of what is not, requests
// split across reads and several in one read.
#include "http_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using state = http_request_reader::state;

// One input, given to the reader in a single feed, and the state it must lead to. Rows that do not
// fail carry status 0, which is not compared.
struct request_case {
  const char* name;
  std::string bytes;
  state expected;
  int status;  // for failed
};

TEST(HttpRequest, TableOfRequests) {
  // The row at the bound has 5 characters of "GET /", HTTP_MAX_REQUEST_LINE - 15 of path and 9 of
  // " HTTP/1.1": one less than the maximum, or exactly the maximum with its CR. The unfinished
  // rows show that an oversized line or header block fails before its end arrives, so a sender
  // cannot make the reader wait for more. An announced body fails, but Content-Length: 0
  // completes.
  const std::vector<request_case> cases = {
      {"plain GET", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", state::complete, 0},
      {"bare LF lines", "GET /metrics HTTP/1.1\nHost: x\n\n", state::complete, 0},
      {"HTTP/1.0", "HEAD /metrics HTTP/1.0\r\n\r\n", state::complete, 0},
      {"half a head", "GET /metrics HTTP/1.1\r\nHost: x\r\n", state::incomplete, 0},
      {"half a line", "GET /met", state::incomplete, 0},
      {"request line at the bound", "GET /" + std::string(HTTP_MAX_REQUEST_LINE - 15, 'a') + " HTTP/1.1\r\n\r\n",
       state::complete, 0},
      {"request line over the bound, unfinished", "GET /" + std::string(HTTP_MAX_REQUEST_LINE, 'a'), state::failed,
       414},
      {"request line over the bound", "GET /" + std::string(HTTP_MAX_REQUEST_LINE, 'a') + " HTTP/1.1\r\n\r\n",
       state::failed, 414},
      {"header block over the bound", "GET / HTTP/1.1\r\nX: " + std::string(HTTP_MAX_HEADER_BLOCK, 'b') + "\r\n\r\n",
       state::failed, 431},
      {"header block over the bound, unfinished", "GET / HTTP/1.1\r\nX: " + std::string(HTTP_MAX_HEADER_BLOCK * 2, 'b'),
       state::failed, 431},
      {"no version", "GET /metrics\r\n\r\n", state::failed, 400},
      {"HTTP/2.0", "GET /metrics HTTP/2.0\r\n\r\n", state::failed, 505},
      {"two spaces", "GET  /metrics HTTP/1.1\r\n\r\n", state::failed, 400},
      {"method with a slash", "G/T /metrics HTTP/1.1\r\n\r\n", state::failed, 400},
      {"header without a colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", state::failed, 400},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", state::failed, 400},
      {"a body", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", state::failed, 400},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", state::failed, 400},
      {"empty body announced", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", state::complete, 0},
  };
  for (const request_case& c : cases) {
    // Each row gets its own reader, so bytes or a failure left by one row cannot affect the next.
    http_request_reader reader;
    EXPECT_EQ(reader.feed(c.bytes.data(), c.bytes.size()), c.expected) << c.name;
    if (c.expected == state::failed) {
      EXPECT_EQ(reader.error_status(), c.status) << c.name;
    }
  }
}

TEST(HttpRequest, ByteByByteGivesTheSameRequest) {
  const std::string bytes = "HEAD /metrics?x=1 HTTP/1.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n";
  http_request_reader reader;
  // Feeds everything but the last byte, the LF that ends the empty line. Every proper prefix must
  // stay incomplete, which covers splits inside the CRLF pairs too.
  for (size_t i = 0; i + 1 < bytes.size(); ++i) ASSERT_EQ(reader.feed(&bytes[i], 1), state::incomplete) << i;
  ASSERT_EQ(reader.feed(&bytes.back(), 1), state::complete);
  EXPECT_EQ(reader.request().method, "HEAD");
  EXPECT_EQ(reader.request().target, "/metrics?x=1");
  EXPECT_TRUE(reader.request().accepts_gzip);
  EXPECT_FALSE(reader.request().keep_alive);
}

// HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 closes unless told to keep it.
// Header names and values compare without case. A gzip entry counts within a list and with a
// weight, but q=0 refuses it and x-gzip2 is a different coding.
TEST(HttpRequest, HeadersThatDecideTheReply) {
  struct header_case {
    const char* head;
    bool keep_alive;
    bool gzip;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nconnection: CLOSE\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nAccept-Encoding: deflate, GZIP;q=0.5\r\n\r\n", true, true},
      {"GET / HTTP/1.1\r\nAccept-Encoding: gzip;q=0\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nAccept-Encoding: x-gzip2\r\n\r\n", true, false},
  };
  for (const header_case& c : cases) {
    http_request_reader reader;
    ASSERT_EQ(reader.feed(c.head, strlen(c.head)), state::complete) << c.head;
    EXPECT_EQ(reader.request().keep_alive, c.keep_alive) << c.head;
    EXPECT_EQ(reader.request().accepts_gzip, c.gzip) << c.head;
  }
}

TEST(HttpRequest, PipelinedRequestsComeOneAtATime) {
  const std::string bytes = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n";
  http_request_reader reader;
  // The reader stops at the first complete request and keeps the remaining bytes, so request()
  // still describes /a until next() is called.
  ASSERT_EQ(reader.feed(bytes.data(), bytes.size()), state::complete);
  EXPECT_EQ(reader.request().target, "/a");
  ASSERT_EQ(reader.next(), state::complete);
  EXPECT_EQ(reader.request().target, "/b");
  // The request for /c has its request line but no empty line yet. That is incomplete but started,
  // and the two bytes fed below finish it.
  EXPECT_EQ(reader.next(), state::incomplete);
  EXPECT_TRUE(reader.started());
  ASSERT_EQ(reader.feed("\r\n", 2), state::complete);
  EXPECT_EQ(reader.request().target, "/c");
  EXPECT_EQ(reader.next(), state::incomplete);
  // Incomplete with nothing buffered: started() is what tells an idle connection from a request
  // cut short.
  EXPECT_FALSE(reader.started());
}

}  // namespace
