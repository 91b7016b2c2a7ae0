// net.tcp.port and the TCP service items against small loopback servers: parameter
// checks, each service's greeting rules, the SSH identification, telnet option
// negotiation, the perf values and the time bound.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "item_eval.h"
#include "trv/net_probe_items.h"
#include "trv/telnet.h"

namespace {

using namespace netprobe_test;
using netfs_test::check_case;
using netfs_test::evaluate;
using netfs_test::item_case;

// Most tests here start a fake server on a loopback port, evaluate an item key that names the
// port, and compare the item's value with what the server read back. probe_greeting carries that
// exchange for the greeting, SSH and telnet tables. The server's handler works concurrently with
// the probe and writes into the test's locals by reference, so those locals must outlive the
// server. A service that is down counts as a successful item with value 0; only bad parameters
// give an error message.
TEST(ProbeParameters, Messages) {
  // The rows fix which check answers. 65536 is one past the largest port, tcp needs a port because
  // it has no default one, and service names are case sensitive. ldap and https are known names,
  // so they get their own message instead of the one gopher gets, and ssh is no name for the UDP
  // items.
  const item_case cases[] = {
      {"net.tcp.port[a,1,2]", "Too many parameters."},
      {"net.tcp.port[host]", "Invalid second parameter."},
      {"net.tcp.port[,abc]", "Invalid second parameter."},
      {"net.tcp.port[,65536]", "Invalid second parameter."},
      {"net.tcp.port[,-1]", "Invalid second parameter."},
      {"net.tcp.port[,8 0]", "Invalid second parameter."},
      {"net.tcp.service", "Invalid first parameter."},
      {"net.tcp.service[]", "Invalid first parameter."},
      {"net.tcp.service[ssh,a,1,2]", "Too many parameters."},
      {"net.tcp.service[gopher]", "Invalid first parameter."},
      {"net.tcp.service[SSH]", "Invalid first parameter."},
      {"net.tcp.service[tcp,host]", "Invalid third parameter."},
      {"net.tcp.service[tcp]", "Invalid third parameter."},
      {"net.tcp.service[ssh,,x22]", "Invalid third parameter."},
      {"net.tcp.service[ssh,,70000]", "Invalid third parameter."},
      {"net.tcp.service[ldap]", "Support for LDAP check was not compiled in."},
      {"net.tcp.service[https]", "Support for HTTPS check was not compiled in."},
      {"net.tcp.service.perf[ldap]", "Support for LDAP check was not compiled in."},
      {"net.tcp.service.perf[tcp,host]", "Invalid third parameter."},
      {"net.udp.service[dns]", "Invalid first parameter."},
      {"net.udp.service[ssh]", "Invalid first parameter."},
      {"net.udp.service[]", "Invalid first parameter."},
      {"net.udp.service[ntp,,99999]", "Invalid third parameter."},
      {"net.udp.service.perf[ntp,a,1,2]", "Too many parameters."},
      {"net.udp.service.perf[dns]", "Invalid first parameter."},
  };
  for (const item_case& c : cases) check_case(c);
}

// What the probe of one key saw: its value and what it sent to the server.
struct probe_outcome {
  // Neither up (1) nor down (0), so an outcome that was never filled in cannot match a row.
  uint64_t value = 99;
  std::string sent;
};

// Runs `key_format` (with %s for the port) against a server that sends `greeting`
// and then records what the probe sends until it closes.
probe_outcome probe_greeting(const std::string& key_format, const std::string& greeting) {
  // Declared outside the block because the handler fills outcome.sent through a reference. The
  // block destroys the server before outcome is returned.
  probe_outcome outcome;
  {
    fake_tcp_server server([&](trv_conn& conn) {
      send_text(conn, greeting);
      outcome.sent = read_to_close(conn);
    });
    // The format comes from the table, so each key needs exactly one %s, which takes the port.
    const std::string key = trv_format(key_format.c_str(), server.port_text().c_str());
    outcome.value = netfs_test::uint_of(key);
  }
  return outcome;
}

// One row of the table below. An empty sent means the probe must close without a word, which is
// also how it leaves a service it finds down.
struct greeting_case {
  const char* key_format;
  std::string greeting;
  uint64_t value;
  const char* sent;
};

TEST(TcpService, GreetingsDecideAndQuit) {
  timeout_setting timeout(2);  // greetings without a verdict wait this long
  const std::string long_line(100000, 'x');
  // smtp and ftp differ on what may come before the verdict: ftp skips foreign lines until one
  // starts with 220 and a space, while smtp gives up at the first line that is not a 220 line. A
  // 220- line only continues, so alone it leaves the service down. The binary row passes its
  // length, 3 bytes plus 12 of text, because it starts with a NUL, and its literal is split so
  // that \x01 does not swallow the digits of 220. For http and tcp the connection alone decides.
  const greeting_case cases[] = {
      {"net.tcp.service[smtp,,%s]", "220-first\r\n220-second\r\n220 ready\r\n", 1, "QUIT\r\n"},
      {"net.tcp.service[smtp,,%s]", "220\r\n", 1, "QUIT\r\n"},
      {"net.tcp.service[smtp,,%s]", "554 no service\r\n", 0, ""},
      {"net.tcp.service[smtp,,%s]", "220-first\r\n554 no\r\n", 0, ""},
      {"net.tcp.service[smtp,,%s]", "220-only a continuation\r\n", 0, ""},
      {"net.tcp.service[smtp,,%s]", "2201 ready\r\n", 0, ""},
      {"net.tcp.service[smtp,,%s]", "", 0, ""},
      {"net.tcp.service[smtp,,%s]", long_line, 0, ""},
      {"net.tcp.service[smtp,,%s]", std::string("\0\xff\x01" "220 binary\r\n", 15), 0, ""},
      {"net.tcp.service[ftp,,%s]", "welcome\r\n220-banner\r\nmore banner\r\n220 ready\r\n", 1, "QUIT\r\n"},
      {"net.tcp.service[ftp,,%s]", "220-banner\r\n", 0, ""},
      {"net.tcp.service[ftp,,%s]", "220x\r\n", 0, ""},
      {"net.tcp.service[ftp,,%s]", long_line + "\r\n220 after a long line\r\n", 1, "QUIT\r\n"},
      {"net.tcp.service[pop,,%s]", "+OK ready\r\n", 1, "QUIT\r\n"},
      {"net.tcp.service[pop,,%s]", "-ERR busy\r\n+OK\r\n", 0, ""},
      {"net.tcp.service[nntp,,%s]", "200 posting allowed\r\n", 1, "QUIT\r\n"},
      {"net.tcp.service[nntp,,%s]", "201 no posting\r\n", 1, "QUIT\r\n"},
      {"net.tcp.service[nntp,,%s]", "400 bye\r\n", 0, ""},
      {"net.tcp.service[imap,,%s]", "* OK ready\r\n", 1, "a1 LOGOUT\r\n"},
      {"net.tcp.service[imap,,%s]", "* BYE\r\n", 0, ""},
      {"net.tcp.service[http,127.0.0.1,%s]", "", 1, ""},
      {"net.tcp.service[tcp,127.0.0.1,%s]", "anything\r\n", 1, ""},
      {"net.tcp.port[,%s]", "", 1, ""},
      {"net.tcp.port[127.0.0.1,%s]", "", 1, ""},
  };
  for (const greeting_case& c : cases) {
    const probe_outcome outcome = probe_greeting(c.key_format, c.greeting);
    // Only the first 40 characters are printed, since one greeting is a line of 100000.
    EXPECT_EQ(c.value, outcome.value) << c.key_format << " greeting " << c.greeting.substr(0, 40);
    EXPECT_EQ(c.sent, outcome.sent) << c.key_format << " greeting " << c.greeting.substr(0, 40);
  }
}

TEST(TcpService, SshIdentification) {
  struct ssh_case {
    std::string greeting;
    uint64_t value;
    const char* sent;
  };
  // The probe answers with the protocol version the server announced, so 1.99 comes back as 1.99,
  // and lines before the identification are skipped. Without a valid identification it sends 0 and
  // a line feed instead.
  const ssh_case cases[] = {
      {"SSH-2.0-server_1.0\r\n", 1, "SSH-2.0-tarvos_agent\r\n"},
      {"SSH-1.99-old\n", 1, "SSH-1.99-tarvos_agent\r\n"},
      {"banner line\r\nSSH-2.0-server\r\n", 1, "SSH-2.0-tarvos_agent\r\n"},
      {"SSH-2.0-server", 0, "0\n"},  // no line end: the line does not count
      {"HTTP/1.1 400 Bad Request\r\n", 0, "0\n"},
      {"SSH-x.0-server\n", 0, "0\n"},
      {std::string("\0\0\xff\xfe\n", 5), 0, "0\n"},
  };
  for (const ssh_case& c : cases) {
    const probe_outcome outcome = probe_greeting("net.tcp.service[ssh,127.0.0.1,%s]", c.greeting);
    EXPECT_EQ(c.value, outcome.value) << c.greeting;
    EXPECT_EQ(c.sent, outcome.sent) << c.greeting;
  }
}

TEST(TcpService, ClosedPortIsDown) {
  // Opening a listener and letting it go yields a port number that was free a moment ago, so that
  // connecting to it should be refused.
  uint16_t port = 0;
  {
    trv_test::listening_port closed;
    ASSERT_TRUE(closed.open("127.0.0.1"));
    port = closed.port();
  }
  const std::string p = std::to_string(port);
  EXPECT_EQ(0u, netfs_test::uint_of("net.tcp.port[127.0.0.1," + p + "]"));
  EXPECT_EQ(0u, netfs_test::uint_of("net.tcp.service[ssh,127.0.0.1," + p + "]"));
  EXPECT_EQ(0u, netfs_test::uint_of("net.tcp.service[telnet,127.0.0.1," + p + "]"));
  EXPECT_EQ(0u, netfs_test::uint_of("net.tcp.service[smtp,127.0.0.1," + p + "]"));
  // The perf item reports a service that is down as 0.0, still as a double and still with success.
  item_result result;
  ASSERT_EQ(SUCCEED, evaluate("net.tcp.service.perf[tcp,127.0.0.1," + p + "]", result));
  EXPECT_EQ(RESULT_DOUBLE, result.kinds);
  EXPECT_EQ(0.0, result.double_value);
  // A name that does not resolve counts as down too, not as an error of the item.
  EXPECT_EQ(0u, netfs_test::uint_of("net.tcp.port[no-such-host.invalid," + p + "]"));
}

TEST(TcpService, PerfOfAServiceThatIsUp) {
  for (const char* format : {"net.tcp.service.perf[tcp,127.0.0.1,%s]", "net.tcp.service.perf[smtp,,%s]"}) {
    fake_tcp_server server([](trv_conn& conn) {
      send_text(conn, "220 ready\r\n");
      read_to_close(conn);
    });
    item_result result;
    ASSERT_EQ(SUCCEED, evaluate(trv_format(format, server.port_text().c_str()), result));
    EXPECT_EQ(RESULT_DOUBLE, result.kinds) << format;
    // The lower bound keeps a very fast answer apart from 0.0, which means down.
    EXPECT_GE(result.double_value, 0.0001) << format;
  }
}

// A server that accepts and never answers, or that keeps sending without ever
// deciding, is given up at Timeout: the key ends long before the server would.
TEST(TcpService, SilentAndEndlessServersAreGivenUpAtTimeout) {
  timeout_setting timeout(1);
  const char* keys[] = {"net.tcp.service[smtp,,%s]", "net.tcp.service[ftp,,%s]", "net.tcp.service[ssh,,%s]",
                        "net.tcp.service[telnet,,%s]", "net.tcp.service[imap,,%s]"};
  for (const bool trickle : {false, true}) {
    for (const char* key : keys) {
      // Declared before the server so that it is destroyed after it: the handler reads it on every
      // turn and stops once it is set.
      std::atomic<bool> done{false};
      fake_tcp_server server([&](trv_conn& conn) {
        // Until the probe is done, at most 60 seconds.
        for (int i = 0; i < 300 && !done; ++i) {
          if (trickle) send_text(conn, "x");
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      });
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(0u, netfs_test::uint_of(trv_format(key, server.port_text().c_str()))) << key;
      // The bound is loose, to allow for a busy machine, yet well below the 60 seconds (300 turns
      // of 200 ms) for which the handler could hold the connection.
      EXPECT_LT(seconds_since(start), 20.0) << key << (trickle ? " trickle" : " silent");
      done = true;
    }
  }
}

// The telnet server: negotiation requests, then a login prompt; it records what
// the client answers.
TEST(Telnet, NegotiatesAndFindsThePrompt) {
  const std::string requests = {'\xff', '\xfd', '\x1f',   // DO window size
                                '\xff', '\xfb', '\x03',   // WILL suppress go-ahead
                                '\xff', '\xfd', '\x03',   // DO suppress go-ahead
                                '\xff', '\xfd', '\x18',   // DO terminal type
                                '\xff', '\xfb', '\x01',   // WILL echo
                                '\xff', '\xfc', '\x05',   // WONT status
                                '\xff', '\xfe', '\x06',   // DONT timing mark
                                '\xff', '\xf1'};          // NOP, ignored
  // Answers come in the order of the requests. Window size is accepted and followed at once by the
  // size itself: 05 00 is 1280 and 00 78 is 120. Suppress go-ahead is accepted in both directions.
  // Terminal type and echo are refused, and WONT and DONT are answered with DONT and WONT. The
  // braces list single characters, so the zero bytes do not end the string.
  const std::string expected = {'\xff', '\xfb', '\x1f', '\xff', '\xfa', '\x1f', '\x05', '\x00', '\x00', '\x78',
                                '\xff', '\xf0',                  // 1280 by 120
                                '\xff', '\xfd', '\x03', '\xff', '\xfb', '\x03', '\xff', '\xfc', '\x18',
                                '\xff', '\xfe', '\x01', '\xff', '\xfe', '\x05', '\xff', '\xfc', '\x06'};
  probe_outcome outcome = probe_greeting("net.tcp.service[telnet,,%s]", requests + "Welcome\r\n\r\nlogin: ");
  EXPECT_EQ(1u, outcome.value);
  EXPECT_EQ(expected, outcome.sent);

  // Set only now because the first exchange ends at its prompt, while a greeting without one is
  // waited out until the timeout.
  timeout_setting timeout(2);
  outcome = probe_greeting("net.tcp.service[telnet,,%s]", "no prompt here\r\n");
  EXPECT_EQ(0u, outcome.value);
  // The doubled 255 must not start a negotiation: nothing is sent back, and the colon after it
  // still counts as a prompt.
  outcome = probe_greeting("net.tcp.service[telnet,,%s]", std::string("\xff\xff:", 3));  // IAC IAC is data 255
  EXPECT_EQ(1u, outcome.value);
  EXPECT_EQ("", outcome.sent);
  outcome = probe_greeting("net.tcp.service[telnet,,%s]", std::string("\xff\xfd", 2));  // cut negotiation
  EXPECT_EQ(0u, outcome.value);
}

TEST(Telnet, LineEndsAreNormalised) {
  struct line_case {
    std::string in;
    std::string out;
  };
  const line_case cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\n\rb", "a\nb"},
      {std::string("a\r\0b", 4), "ab"},
      {"a\rb", "a\nb"},
      {"a\r", "a\n"},
      {"\r\n\r\n", "\n\n"},
      {"login: ", "login: "},
  };
  for (const line_case& c : cases) {
    std::string text = c.in;
    // The function rewrites the buffer in place and returns the new length, so the string has to
    // be cut to it. CR LF and LF CR each shrink to one line feed, a lone CR becomes one, and CR
    // NUL vanishes: the 4 bytes of the third row leave 2.
    text.resize(telnet_normalize_line_ends(text.data(), text.size()));
    EXPECT_EQ(c.out, text);
  }
}

}  // namespace
