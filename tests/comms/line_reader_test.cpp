// The line reader over loopback, the datagram side and the address syntax checks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "trv/common.h"
#include "trv/comms.h"
#include "trv/ip_address.h"

namespace {

using namespace comms_test;

// The client sends `parts` (pausing between them) and closes; the server reads
// lines until none comes. "(none)" marks the end.
std::vector<std::string> lines_received(const std::vector<std::string>& parts) {
  // In the exchange the first callback is the accepting side, which reads, and the second is the
  // client, which sends.
  listening_port port;
  EXPECT_TRUE(port.open("127.0.0.1")) << trv_comms_error();
  std::vector<std::string> lines;
  exchange(
      port, "127.0.0.1", TRV_CONN_UNENCRYPTED,
      [&](trv_conn& conn) {
        // The limit ends the loop even if the reader kept returning lines. An empty line is a
        // valid result, so only a null pointer means the end.
        for (int i = 0; i < 100; ++i) {
          const char* line = trv_comms_read_line(&conn);
          if (line == nullptr) {
            lines.emplace_back("(none)");
            break;
          }
          lines.emplace_back(line);
        }
      },
      [&](trv_conn& conn) {
        for (size_t i = 0; i < parts.size(); ++i) {
          // The pause lets each part arrive by itself; sent back to back, TCP could join them and
          // no line would span two reads.
          if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
          send_raw(conn, parts[i]);
        }
      });
  return lines;
}

using lines = std::vector<std::string>;

// One carriage return before the newline belongs to the line end, so "\r\r\n" leaves a line of one
// "\r". Text after the last newline is still delivered once the client closes.
TEST(LineReader, SplitsAtNewlines) {
  EXPECT_EQ((lines{"first", "second", "", "\r", "last", "(none)"}),
            lines_received({"first\r\nsecond\n\n\r\r\nlast"}));
}

TEST(LineReader, LinesSpanReads) {
  EXPECT_EQ((lines{"SSH-2.0-server", "more", "tail", "(none)"}), lines_received({"SSH-2.0", "-server\nmo", "re\ntail"}));
}

TEST(LineReader, EmptyConnectionGivesNoLine) { EXPECT_EQ((lines{"(none)"}), lines_received({})); }

// The line is cut at the maximum length and its rest, up to the newline, is thrown away. The
// following line is therefore "next" and not a remainder of x characters.
TEST(LineReader, LongLinesAreCut) {
  const std::string long_line(70000, 'x');
  const lines got = lines_received({long_line + "y\nnext\n"});
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(std::string(TRV_MAX_LINE_LENGTH, 'x'), got[0]);
  EXPECT_EQ("next", got[1]);
  EXPECT_EQ("(none)", got[2]);
}

TEST(LineReader, LongLineWithoutNewlineEndsAtClose) {
  const std::string text(5000, 'z');
  EXPECT_EQ((lines{text, "(none)"}), lines_received({text}));
}

TEST(Udp, DatagramToNobodyFailsToReceive) {
  listening_port port;  // a port number nobody uses for datagrams, and the socket library
  ASSERT_TRUE(port.open("127.0.0.1")) << trv_comms_error();
  trv_conn conn;
  // Connecting a datagram socket contacts nobody, and the send only hands the data to the system.
  // Both succeed without a peer, and the failure first shows in the receive.
  ASSERT_EQ(SUCCEED, trv_comms_udp_connect(&conn, nullptr, "127.0.0.1", port.port(), 1)) << trv_comms_error();
  EXPECT_EQ(SUCCEED, trv_comms_udp_send(&conn, std::string(48, '\0').data(), 48, 0)) << trv_comms_error();
  EXPECT_EQ(FAIL, trv_comms_udp_receive(&conn, 1));
  EXPECT_EQ(0u, std::string(trv_comms_error()).find("recvfrom() failed: ")) << trv_comms_error();
  trv_comms_udp_close(&conn);
  EXPECT_EQ(TRV_INVALID_SOCKET, conn.sock);
}

struct syntax_case {
  const char* text;
  int ip4;
  int ip6;
};

// The checks go by the shape of the text. A part of 999 passes as IPv4 because it has three
// digits, while 1234 has one too many. For IPv6 the bare double colon and the form with a dotted
// IPv4 tail are refused.
TEST(AddressSyntax, Table) {
  const syntax_case cases[] = {
      {"127.0.0.1", SUCCEED, FAIL},  {"999.1.1.1", SUCCEED, FAIL}, {"1.2.3", FAIL, FAIL},
      {"1.2.3.4.5", FAIL, FAIL},     {"1..2.3", FAIL, FAIL},       {"", FAIL, FAIL},
      {"1234.1.1.1", FAIL, FAIL},    {"::1", FAIL, SUCCEED},       {"1::", FAIL, SUCCEED},
      {"::", FAIL, FAIL},            {"1::2::3", FAIL, FAIL},      {"::ffff:1.2.3.4", FAIL, FAIL},
      {"fe80::1:2:3:4:5", FAIL, SUCCEED}, {"12345::1", FAIL, FAIL}, {"g::1", FAIL, FAIL},
  };
  for (const syntax_case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.ip4, is_ip4(c.text));
    EXPECT_EQ(c.ip6, is_ip6(c.text));
    // The combined check must accept exactly what one of the two others accepts.
    EXPECT_EQ(c.ip4 == SUCCEED || c.ip6 == SUCCEED ? SUCCEED : FAIL, is_ip_address(c.text));
  }
}

}  // namespace
