// Framed and plain messages over loopback, over IPv4 and (where the system has it)
// IPv6, with the limits, warnings and time-outs of the receive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <string>
#include <thread>

#include "loopback.h"
#include "trv/common.h"
#include "trv/comms.h"

namespace {

using namespace comms_test;

// The parameter is the IP version, 4 or 6. Each test gets its own fixture and so its own listening
// port, and a test that calls exchange() several times uses that port again for each connection.
class TcpExchange : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    host_ = loopback_name(GetParam());
    // A system without IPv6 skips those tests, while IPv4 loopback is taken for granted and its
    // absence is a failure. Both macros return from SetUp(), and the test body is then not run.
    if (!port_.open(host_)) {
      if (GetParam() == 6) GTEST_SKIP() << "no IPv6 loopback: " << trv_comms_error();
      FAIL() << trv_comms_error();
    }
  }

  // The server receives once; the client sends `bytes` raw, then (with `close_after`)
  // closes, or else waits until the server is done.
  struct received {
    // Starts as FAIL, so a server that never got to its receive cannot pass for a successful one.
    int64_t rc = FAIL;
    std::string payload;
    std::string error;
  };
  // The server lambda runs on the thread of exchange() and the client lambda on the calling one.
  // `r` is written only by the server and read after exchange() has joined that thread, so it
  // needs no lock. `server_done` is read while the server may still run and has to be atomic.
  received receive_from_client(const std::string& bytes, int flags, bool close_after,
                               const std::string& second_part = "", int timeout = kTimeout) {
    received r;
    std::atomic<bool> server_done{false};
    const exchange_result result = exchange(
        port_, host_, TRV_CONN_UNENCRYPTED,
        [&](trv_conn& conn) {
          r.rc = trv_comms_receive(&conn, flags, timeout);
          if (r.rc != FAIL) {
            // The text is copied by length, because a message may contain zero bytes, and it is
            // copied here because exchange() ends the record once this lambda returns.
            r.payload.assign(conn.data, conn.received_len);
            EXPECT_EQ('\0', conn.data[conn.received_len]);
          } else {
            r.error = trv_comms_error();
          }
          server_done = true;
        },
        [&](trv_conn& conn) {
          send_raw(conn, bytes);
          if (!second_part.empty()) {
            // A pause, so that the server sees the first part as a short read.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            send_raw(conn, second_part);
          }
          if (!close_after) {
            // The connection closes when this lambda returns, so the client stays until the server
            // has its result. Without the wait, a message that should end by itself could be ended
            // by the close instead. The loop gives up after 200 * 50 ms = 10 s, twice the default
            // time-out, so a receive that hangs fails first.
            for (int i = 0; i < 200 && !server_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        },
        timeout);
    EXPECT_EQ(SUCCEED, result.connect_rc) << result.connect_error;
    EXPECT_EQ(SUCCEED, result.accept_rc) << result.accept_error;
    return r;
  }

  const char* host_ = nullptr;
  listening_port port_;
};

INSTANTIATE_TEST_SUITE_P(Loopback, TcpExchange, ::testing::Values(4, 6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 4 ? std::string("IPv4") : std::string("IPv6");
                         });

// Return values count the header as well: 13 + 10 = 23 for "agent.ping" and 13 + 1 = 14 for "1".
// The lambdas store their results in locals, which are checked after exchange() has joined the
// server thread.
TEST_P(TcpExchange, FramedRequestAndReply) {
  std::string request;
  std::string reply;
  int64_t request_rc = 0;
  int64_t reply_rc = 0;
  std::string peer;
  const exchange_result result = exchange(
      port_, host_, TRV_CONN_UNENCRYPTED,
      [&](trv_conn& conn) {
        // Copied while the connection is open; it must be the bare address, the same text as the
        // host the client connected to.
        peer = conn.peer_text;
        request_rc = trv_comms_receive(&conn, 0, kTimeout);
        request.assign(conn.data, conn.received_len);
        EXPECT_EQ(SUCCEED, trv_comms_send(&conn, "1", 1, TRV_SEND_FRAMED, kTimeout));
      },
      [&](trv_conn& conn) {
        EXPECT_EQ(TRV_CONN_UNENCRYPTED, conn.conn_attr);
        EXPECT_STREQ(host_, conn.peer_text);
        EXPECT_EQ(SUCCEED, trv_comms_send(&conn, "agent.ping", 10, TRV_SEND_FRAMED, 0));
        // Read to close does not change a framed reply, which still ends at its announced length.
        reply_rc = trv_comms_receive(&conn, TRV_RECV_TO_CLOSE, 0);
        reply.assign(conn.data, conn.received_len);
      });
  ASSERT_EQ(SUCCEED, result.connect_rc) << result.connect_error;
  ASSERT_EQ(SUCCEED, result.accept_rc) << result.accept_error;
  EXPECT_EQ(23, request_rc);
  EXPECT_EQ("agent.ping", request);
  EXPECT_EQ(14, reply_rc);
  EXPECT_EQ("1", reply);
  EXPECT_EQ(host_, peer);
}

TEST_P(TcpExchange, LargeFramedMessageArrivesWhole) {
  // 3145745 bytes, so the size is no multiple of a round buffer size.
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  // A pattern of 26 letters does not line up with power-of-two blocks: if 2048 bytes were lost,
  // the letters after the gap would be off by 20. A payload of one repeated byte would hide
  // swapped blocks.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::string got;
  int64_t rc = 0;
  const exchange_result result = exchange(
      port_, host_, TRV_CONN_UNENCRYPTED,
      [&](trv_conn& conn) {
        rc = trv_comms_receive(&conn, 0, kBulkTimeout);
        if (rc != FAIL) got.assign(conn.data, conn.received_len);
        EXPECT_EQ(TRV_BUF_HEAP, conn.data_storage);
      },
      [&](trv_conn& conn) {
        EXPECT_EQ(SUCCEED, trv_comms_send(&conn, payload.data(), payload.size(), TRV_SEND_FRAMED, 0));
      },
      kBulkTimeout);
  ASSERT_EQ(SUCCEED, result.accept_rc) << result.accept_error;
  EXPECT_EQ(static_cast<int64_t>(payload.size() + 13), rc) << trv_comms_error();
  // Compared as a bool, so a mismatch does not print megabytes of text.
  EXPECT_TRUE(got == payload);
}

// The header is the whole message: 13 is returned, the payload is empty, and no close is needed to
// finish.
TEST_P(TcpExchange, ZeroLengthFrame) {
  const received r = receive_from_client(frame_header(0), 0, false);
  EXPECT_EQ(13, r.rc) << r.error;
  EXPECT_EQ("", r.payload);
}

TEST_P(TcpExchange, VersionOtherThanOneIsPlainText) {
  const std::string bytes = frame_header(3, 2) + "abc";
  const received r = receive_from_client(bytes, 0, false);
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), r.rc) << r.error;
  EXPECT_EQ(bytes, r.payload);
}

// The 13 here are the 12 letters of the key and its line end, not a header. The line end stays in
// the payload, and the client keeps the connection open, so the short read alone ends the text.
TEST_P(TcpExchange, PlainKeyEndsAtTheShortRead) {
  const received r = receive_from_client("system.uname\n", 0, false);
  EXPECT_EQ(13, r.rc) << r.error;
  EXPECT_EQ("system.uname\n", r.payload);
}

// The first part arrives as a short read, which would end a plain key. The opening <req> keeps the
// receive going until the end tag comes with the second part, and the connection stays open
// throughout.
TEST_P(TcpExchange, RequestIsReadUntilItsEndTag) {
  const received r = receive_from_client("<req><key>agent.ping", 0, false, "</key></req>");
  EXPECT_EQ("<req><key>agent.ping</key></req>", r.payload) << r.error;
}

// The flag carries the receive over the short read of the first 17 bytes. Only the close can end
// the message, so `close_after` has to be true.
TEST_P(TcpExchange, ReadToCloseTakesEverything) {
  const received r = receive_from_client("HTTP/1.1 200 OK\r\n", TRV_RECV_TO_CLOSE, true, "\r\nbody");
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nbody", r.payload) << r.error;
}

// Counterpart of the short-read test: 2048 bytes can fill a read completely, which leaves open
// whether more follows, so the client closes to settle it.
TEST_P(TcpExchange, Plain2048BytesKeepReadingUntilClose) {
  const std::string text(2048, 'k');
  const received r = receive_from_client(text, 0, true);
  EXPECT_EQ(2048, r.rc) << r.error;
  EXPECT_EQ(text, r.payload);
}

TEST_P(TcpExchange, PartOfAHeaderThenCloseIsPlainText) {
  // "TRVD", the version byte and four of the eight length bytes. Nothing tells that this was meant
  // as a frame, so the close turns the nine bytes into plain text, zero bytes included.
  const std::string bytes = frame_header(20).substr(0, 9);
  const received r = receive_from_client(bytes, 0, true);
  EXPECT_EQ(9, r.rc) << r.error;
  EXPECT_EQ(bytes, r.payload);
}

// A receive that fails with a warning: the warning goes to the log (standard error
// before a log is opened) and becomes the last error text.
struct refused_case {
  const char* name;
  std::string bytes;
  bool close_after;
  const char* warning;  // with %s for the peer
};

TEST_P(TcpExchange, MessagesOutsideTheLimitsAreRefused) {
  // A length over the limit is refused from the header alone, so that row sends no payload and
  // does not close. The "shorter" rows need the close, as more bytes could still come. The
  // "longer" rows send their surplus at once: 6 bytes for 3, and 5001 for 5000.
  const refused_case cases[] = {
      {"one byte over 128 MiB", frame_header(134217729), false,
       "Message size 134217729 from %s exceeds the maximum size 134217728 bytes. Message ignored."},
      {"128 MiB announced, little sent", frame_header(134217728) + "abc", true,
       "Message from %s is shorter than expected 134217728 bytes. Message ignored."},
      {"fewer bytes than announced", frame_header(10) + "abc", true,
       "Message from %s is shorter than expected 10 bytes. Message ignored."},
      {"more bytes than announced", frame_header(3) + "abcdef", false,
       "Message from %s is longer than expected 3 bytes. Message ignored."},
      {"more bytes than a large frame announced", frame_header(5000) + std::string(5001, 'x'), false,
       "Message from %s is longer than expected 5000 bytes. Message ignored."},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    // The capture spans the whole exchange. The server thread is joined before this returns, so
    // its warning has been written when the captured text is fetched.
    const received r = receive_from_client(c.bytes, 0, c.close_after);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string expected = trv_format(c.warning, host_);
    EXPECT_EQ(FAIL, r.rc);
    EXPECT_EQ(expected, r.error);
    // Searched for and not compared whole, since a log line has more text around the message. The
    // "Warning: " in front checks the level too.
    EXPECT_NE(std::string::npos, log.find("Warning: " + expected)) << log;
  }
}

TEST_P(TcpExchange, PlainTextOfSixteenMebibytesIsRefused) {
  const std::string text(TRV_MAX_PLAIN_PAYLOAD, 'p');
  ::testing::internal::CaptureStderr();
  // Read to close is needed because some reads of a long stream come back short, and one of them
  // would otherwise end the plain text before the limit. The size equals the limit, which is
  // already too long.
  const received r = receive_from_client(text, TRV_RECV_TO_CLOSE, true, "", kBulkTimeout);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string expected =
      trv_format("Message from %s is longer than 16777216 bytes allowed for plain text. Message ignored.", host_);
  EXPECT_EQ(FAIL, r.rc);
  EXPECT_EQ(expected, r.error);
  EXPECT_NE(std::string::npos, log.find(expected)) << log;
}

TEST_P(TcpExchange, StalledLargeFrameTimesOut) {
  // The peer announces 100 MiB, sends 64 KiB and stops without closing.
  int64_t rc = 0;
  std::string error;
  std::atomic<bool> server_done{false};
  const exchange_result result = exchange(
      port_, host_, TRV_CONN_UNENCRYPTED,
      [&](trv_conn& conn) {
        // The time-out of one second is given to this receive only; the connection is accepted
        // under the default of the exchange.
        rc = trv_comms_receive(&conn, 0, 1);
        error = trv_comms_error();
        server_done = true;
      },
      [&](trv_conn& conn) {
        send_raw(conn, frame_header(100 * 1024 * 1024) + std::string(64 * 1024, 's'));
        // Up to 400 * 50 ms = 20 s, far longer than the one-second receive, so the server meets a
        // silent peer and not a closed one, which would be reported as a short message.
        for (int i = 0; i < 400 && !server_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      });
  ASSERT_EQ(SUCCEED, result.accept_rc) << result.accept_error;
  EXPECT_EQ(FAIL, rc);
  // "timed out", or the socket's own time-out error when it fired a moment early.
  EXPECT_EQ(0u, error.find("TRV_TCP_READ() ")) << error;
}

// The record is never connected, so the receive and the send both have to fail with an error text
// of their own. Only the start of each text is compared.
TEST_P(TcpExchange, ReadOnAnInvalidSocketFails) {
  trv_conn conn;
  conn.timeout_sec = 1;
  EXPECT_EQ(FAIL, trv_comms_receive(&conn, 0, 0));
  EXPECT_EQ(0u, std::string(trv_comms_error()).find("TRV_TCP_READ() failed: ")) << trv_comms_error();
  EXPECT_EQ(FAIL, trv_comms_send(&conn, "x", 1, 0, 0));
  EXPECT_EQ(0u, std::string(trv_comms_error()).find("TRV_TCP_WRITE() failed: ")) << trv_comms_error();
}

}  // namespace
