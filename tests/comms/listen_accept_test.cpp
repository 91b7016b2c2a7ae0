// Listening, accepting with the plain-or-TLS decision, the allowed-peer check and
// the failures of outgoing connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "socket_api.h"
#include "trv/common.h"
#include "trv/comms.h"

namespace {

using namespace comms_test;

// Tries a real listen on the IPv6 loopback, so that tests can leave out their IPv6 part on
// machines without it.
bool has_ipv6_loopback() {
  listening_port port;
  return port.open("::1");
}

// Gives the error as a string object, so that it is compared by content and can be searched. A
// find result of 0 in the tests below means that the error starts with the given text; the
// system's own wording may follow.
std::string error_text() { return trv_comms_error(); }

// --- listening -------------------------------------------------------------

TEST(Listen, OneSocketPerAddress) {
  {
    listening_port one;
    ASSERT_TRUE(one.open("127.0.0.1")) << error_text();
    EXPECT_EQ(1, one.record().listen_count);
    EXPECT_FALSE(one.record().is_accepted);
  }
  // (Closed first: an address already in use would only be skipped.)
  if (has_ipv6_loopback()) {
    listening_port two;
    ASSERT_TRUE(two.open("127.0.0.1,::1")) << error_text();
    EXPECT_EQ(2, two.record().listen_count);
  }
}

TEST(Listen, WithoutAListEveryAddressListens) {
  // How many sockets open without a list depends on the machine's address families, so only a
  // minimum is checked.
  listening_port all;
  ASSERT_TRUE(all.open(nullptr)) << error_text();
  EXPECT_GE(all.record().listen_count, 1);
  // Reachable over the IPv4 loopback.
  const exchange_result result = exchange(
      all, "127.0.0.1", TRV_CONN_UNENCRYPTED, [](trv_conn&) {}, [](trv_conn&) {});
  EXPECT_EQ(SUCCEED, result.connect_rc) << result.connect_error;
  EXPECT_EQ(SUCCEED, result.accept_rc) << result.accept_error;
}

TEST(Listen, AnEntryThatIsNotAnAddressFails) {
  trv_conn conn;
  // The first entry is good and is opened before the second fails. One unusable entry fails the
  // whole listen, unlike an address in use, which is passed over.
  EXPECT_EQ(FAIL, trv_tcp_listen(&conn, "127.0.0.1,not-an-address", 20000));
  EXPECT_EQ(0u, error_text().find("cannot resolve address [[not-an-address]:20000]: [")) << error_text();
  EXPECT_EQ(0, conn.listen_count);  // the sockets opened before are closed again
}

TEST(Listen, AnAddressInUseIsSkipped) {
  listening_port first;
  ASSERT_TRUE(first.open("127.0.0.1")) << error_text();
  trv_conn second;
  // The skipped address was the only one, so no socket is left and the listen fails with the
  // general message instead of a bind error.
  EXPECT_EQ(FAIL, trv_tcp_listen(&second, "127.0.0.1", first.port()));
  EXPECT_EQ(trv_format("trv_tcp_listen() fatal error: unable to serve on any address [[127.0.0.1]:%hu]",
                       first.port()),
            error_text());
}

// Stands for a system without IPv6 (or, with another code, a broken one).
int refused_family_code = 0;
// Takes the place of the socket opener: IPv6 is refused with the chosen code, and other families
// go on to the real one.
trv_socket refuse_ipv6(const trv_net::sock_address& address, trv_net::sock_type type, int* error) {
  if (address.family == 6) {
    *error = refused_family_code;
    return TRV_INVALID_SOCKET;
  }
  return trv_net::open_socket(address, type, error);
}

class MissingFamily : public ::testing::Test {
 protected:
  // The opener is shared by the whole process. Null puts the normal one back, or later tests would
  // find IPv6 refused.
  void TearDown() override { trv_net::set_socket_opener(nullptr); }
};

TEST_F(MissingFamily, IsSkipped) {
  // This code tells the listen that the system lacks the family, the one socket error it may pass
  // over. The IPv6 entry comes first, which shows that the entries after it are still tried.
  refused_family_code = trv_net::family_unsupported_code();
  trv_net::set_socket_opener(refuse_ipv6);
  listening_port port;
  ASSERT_TRUE(port.open("::1,127.0.0.1")) << error_text();
  EXPECT_EQ(1, port.record().listen_count);

  trv_conn only_ipv6;
  // With nothing but the missing family in the list no socket remains, and the result is the same
  // as when every address is in use.
  EXPECT_EQ(FAIL, trv_tcp_listen(&only_ipv6, "::1", port.port()));
  EXPECT_EQ(trv_format("trv_tcp_listen() fatal error: unable to serve on any address [[::1]:%hu]", port.port()),
            error_text());
}

TEST_F(MissingFamily, OtherSocketErrorsFailTheListen) {
  // Adding 1 gives a code other than the one for a missing family, so the listen must report it as
  // a real failure.
  refused_family_code = trv_net::family_unsupported_code() + 1;
  trv_net::set_socket_opener(refuse_ipv6);
  trv_conn conn;
  EXPECT_EQ(FAIL, trv_tcp_listen(&conn, "127.0.0.1,::1", 20000));
  EXPECT_EQ(0u, error_text().find("socket() for [[::1]:20000] failed: ")) << error_text();
  // The IPv4 socket was already open when the IPv6 one failed; a count of 0 shows that it was
  // given up too.
  EXPECT_EQ(0, conn.listen_count);
}

// --- accepting ---------------------------------------------------------------

struct accept_case {
  const char* name;
  std::string first_bytes;  // sent by the client before it closes
  int allowed;
  int expected_rc;
  const char* error;  // with %s for the peer; empty when accepted
};

// A first byte of 0x16, the TLS handshake record type, marks a TLS client. Anything else counts as
// plain text, and so does a close without data. The kind found is then held against the allowed
// kinds. Allowing PSK as well does not help a TLS client here, since the layer that would serve it
// is absent.
TEST(Accept, FirstByteDecidesBetweenTlsAndPlainText) {
  listening_port port;
  ASSERT_TRUE(port.open("127.0.0.1")) << error_text();
  const accept_case cases[] = {
      {"plain text, plain allowed", "agent.ping\n", TRV_CONN_UNENCRYPTED, SUCCEED, ""},
      {"closed without data, plain allowed", "", TRV_CONN_UNENCRYPTED, SUCCEED, ""},
      {"TLS record, plain only", "\x16\x03\x01", TRV_CONN_UNENCRYPTED, FAIL,
       "from %s: TLS connections are not allowed"},
      {"TLS record, no TLS layer yet", "\x16\x03\x01", TRV_CONN_UNENCRYPTED | TRV_CONN_TLS_PSK, FAIL,
       "from %s: TLS connections are not allowed"},
      {"plain text, TLS only", "agent.ping\n", TRV_CONN_TLS_PSK | TRV_CONN_TLS_CERT, FAIL,
       "from %s: unencrypted connections are not allowed"},
      {"closed without data, TLS only", "", TRV_CONN_TLS_CERT, FAIL,
       "from %s: unencrypted connections are not allowed"},
  };
  for (const accept_case& c : cases) {
    SCOPED_TRACE(c.name);
    int attr = 0;
    bool accepted_state = false;
    const exchange_result result = exchange(
        port, "127.0.0.1", c.allowed,
        [&](trv_conn& conn) {
          // The connection's record is at hand only inside this callback, so its state is copied
          // out for the checks after the exchange.
          attr = conn.conn_attr;
          accepted_state = conn.is_accepted && conn.saved_sock != TRV_INVALID_SOCKET;
        },
        [&](trv_conn& conn) {
          if (!c.first_bytes.empty()) send_raw(conn, c.first_bytes);
        });
    // The client's connect succeeds even in the refused cases: TCP is established before the
    // server looks at the first byte.
    ASSERT_EQ(SUCCEED, result.connect_rc) << result.connect_error;
    EXPECT_EQ(c.expected_rc, result.accept_rc);
    if (c.expected_rc == SUCCEED) {
      EXPECT_EQ(TRV_CONN_UNENCRYPTED, attr);
      EXPECT_TRUE(accepted_state);
    } else {
      EXPECT_EQ(trv_format(c.error, "127.0.0.1"), result.accept_error);
    }
  }
}

TEST(Accept, EndingTheConnectionReturnsToListening) {
  listening_port port;
  ASSERT_TRUE(port.open("127.0.0.1")) << error_text();
  trv_conn listener = port.record();
  // While a connection is accepted, sock holds that connection and saved_sock keeps the listening
  // socket. The handle is remembered to check that it comes back unchanged.
  const trv_socket listening = listener.listen_socks[0];
  for (int round = 0; round < 3; ++round) {
    // The client needs its own thread, because the accept below waits for the first byte and would
    // otherwise block the code that sends it.
    std::thread client([&] {
      trv_conn conn;
      EXPECT_EQ(SUCCEED, trv_comms_connect(&conn, nullptr, "127.0.0.1", port.port(), kTimeout,
                                           TRV_CONN_UNENCRYPTED, nullptr, nullptr));
      EXPECT_EQ(SUCCEED, trv_comms_send(&conn, "x", 1, TRV_SEND_FRAMED, 0));
      trv_comms_close(&conn);
    });
    // A new accept ends the connection still accepted from the round before.
    ASSERT_EQ(SUCCEED, trv_comms_accept(&listener, TRV_CONN_UNENCRYPTED)) << error_text();
    EXPECT_TRUE(listener.is_accepted);
    EXPECT_EQ(listening, listener.saved_sock);
    // The client sent one byte of payload, so the returned count of 14 includes the framing around
    // it.
    EXPECT_EQ(14, trv_comms_receive(&listener, 0, 0));
    client.join();
  }
  // The connection of the last round has no later accept to end it, so it is ended here and the
  // listening socket moves back to sock.
  trv_comms_end_accepted(&listener);
  EXPECT_FALSE(listener.is_accepted);
  EXPECT_EQ(listening, listener.sock);
  EXPECT_EQ(TRV_INVALID_SOCKET, listener.saved_sock);
}

// Listener threads wait on the same sockets, and all of them wake for each
// connection: the ones that find it taken go back to waiting instead of failing.
TEST(Accept, ThreadsSharingTheSocketsEachTakeOneConnection) {
  constexpr int kThreads = 4;
  listening_port port;
  ASSERT_TRUE(port.open("127.0.0.1")) << error_text();
  // Each thread writes only its own slot, and the slots are read after the joins, so they need no
  // lock.
  int results[kThreads];
  std::string errors[kThreads];
  std::vector<std::thread> listeners;
  for (int i = 0; i < kThreads; ++i) {
    results[i] = FAIL;
    listeners.emplace_back([&, i] {
      // Each thread works on its own copy of the record. The copies name the same listening
      // sockets but keep their accepted connection apart.
      trv_conn listener = port.record();
      results[i] = trv_comms_accept(&listener, TRV_CONN_UNENCRYPTED);
      if (results[i] == SUCCEED) {
        trv_comms_receive(&listener, 0, kTimeout);
      } else {
        errors[i] = error_text();
      }
      trv_comms_end_accepted(&listener);
    });
  }
  // All clients stay open until every listener has finished, so four successes mean four different
  // connections.
  std::vector<trv_conn> clients(kThreads);
  for (trv_conn& client : clients) {
    EXPECT_EQ(SUCCEED, trv_comms_connect(&client, nullptr, "127.0.0.1", port.port(), kTimeout,
                                         TRV_CONN_UNENCRYPTED, nullptr, nullptr));
    EXPECT_EQ(SUCCEED, trv_comms_send(&client, "x", 1, TRV_SEND_FRAMED, 0));
  }
  for (std::thread& listener : listeners) listener.join();
  for (trv_conn& client : clients) trv_comms_close(&client);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(SUCCEED, results[i]) << "thread " << i << ": " << errors[i];
}

// The stop shuts the listening sockets down under threads that wait to accept:
// each wait ends with a failed accept, with one socket (a plain blocking accept)
// and with several (a wait on all of them first).
TEST(Accept, ShuttingTheListenersDownEndsTheWait) {
  // Asked before the port under test is opened, so that the trial socket is gone by then.
  const bool with_ipv6 = has_ipv6_loopback();
  for (const char* addresses : {"127.0.0.1", "127.0.0.1,::1"}) {
    if (strchr(addresses, ':') != nullptr && !with_ipv6) continue;
    SCOPED_TRACE(addresses);
    listening_port port;
    ASSERT_TRUE(port.open(addresses)) << error_text();
    constexpr int kThreads = 2;
    std::atomic<int> waiting{0};
    // Starts as SUCCEED, the opposite of what is expected, so a thread that stored no result would
    // be noticed.
    int results[kThreads] = {SUCCEED, SUCCEED};
    std::vector<std::thread> listeners;
    for (int i = 0; i < kThreads; ++i) {
      listeners.emplace_back([&, i] {
        trv_conn listener = port.record();
        // Counted just before the accept, so the count alone does not prove that a thread is
        // waiting; the short sleep below gives both time to get there.
        ++waiting;
        results[i] = trv_comms_accept(&listener, TRV_CONN_UNENCRYPTED);
        trv_comms_end_accepted(&listener);
      });
    }
    // Whether a thread already waits or has yet to start its accept, it must fail.
    while (waiting.load() < kThreads) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Shutting the sockets down through this record also reaches the threads, whose copies refer
    // to the same sockets.
    trv_tcp_shutdown_listeners(&port.record());
    for (std::thread& listener : listeners) listener.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(FAIL, results[i]) << "thread " << i;
  }
}

TEST(Accept, WithoutListeningSocketsFails) {
  listening_port started;  // the socket library
  ASSERT_TRUE(started.open("127.0.0.1"));
  // A fresh record has no listening sockets, so the accept must fail at its wait instead of
  // blocking.
  trv_conn empty;
  EXPECT_EQ(FAIL, trv_comms_accept(&empty, TRV_CONN_UNENCRYPTED));
  EXPECT_EQ(0u, error_text().find("select() failed: ")) << error_text();
  EXPECT_FALSE(empty.is_accepted);
}

// --- allowed peers -------------------------------------------------------------

// A record whose accepted peer has the numeric address `peer`.
trv_conn record_with_peer(const char* peer) {
  trv_conn conn;
  std::vector<trv_net::sock_address> addresses;
  // Numeric resolution turns the text into a binary address without a name lookup. No connection
  // is made: the peer check needs only the address and the text put into its error message.
  EXPECT_EQ(0, trv_net::resolve(peer, nullptr, trv_net::sock_type::stream, trv_net::resolve_numeric_host,
                                &addresses));
  if (!addresses.empty()) {
    // Copies the full size of peer_addr whatever the length of the address, so the resolved
    // storage must be at least that large.
    memcpy(conn.peer_addr, addresses[0].storage, sizeof(conn.peer_addr));
    conn.peer_addr_len = addresses[0].length;
  }
  trv_strlcpy(conn.peer_text, peer, sizeof(conn.peer_text));
  return conn;
}

struct peer_case {
  const char* peer;
  const char* allowed;
  int allow_if_empty;
  int expected;
};

TEST(AllowedPeers, Table) {
  // Resolution in the test needs the socket library.
  listening_port started;
  ASSERT_TRUE(started.open("127.0.0.1"));
  // An IPv4 address and its mapped or compatible IPv6 form count as equal in both directions, but
  // only if the groups before the IPv4 part have exactly that form. Empty and unresolvable entries
  // are passed over and the search goes on. The allow_if_empty flag is set only in rows whose list
  // is empty or null.
  const peer_case cases[] = {
      {"192.0.2.7", "192.0.2.7", 0, SUCCEED},
      {"192.0.2.7", "192.0.2.8", 0, FAIL},
      {"192.0.2.7", "192.0.2.1,192.0.2.7", 0, SUCCEED},
      {"::ffff:192.0.2.7", "192.0.2.7", 0, SUCCEED},  // IPv4-mapped peer, IPv4 entry
      {"::192.0.2.7", "192.0.2.7", 0, SUCCEED},       // IPv4-compatible peer
      {"192.0.2.7", "::ffff:192.0.2.7", 0, SUCCEED},  // the reverse
      {"192.0.2.7", "::192.0.2.7", 0, SUCCEED},
      {"::1:192.0.2.7", "192.0.2.7", 0, FAIL},        // not a mapped form
      {"::ffff:192.0.2.8", "192.0.2.7", 0, FAIL},
      {"2001:db8::1", "2001:db8::1", 0, SUCCEED},
      {"2001:db8::1", "2001:db8::2", 0, FAIL},
      {"192.0.2.7", "name.invalid,192.0.2.7", 0, SUCCEED},  // an entry that does not resolve is skipped
      {"192.0.2.7", ",192.0.2.7", 0, SUCCEED},
      {"192.0.2.7", "", 1, SUCCEED},
      {"192.0.2.7", nullptr, 1, SUCCEED},
      {"192.0.2.7", "", 0, FAIL},
      {"192.0.2.7", "localhost", 0, FAIL},
      {"127.0.0.1", "localhost", 0, SUCCEED},  // names are resolved
  };
  for (const peer_case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " in " + (c.allowed != nullptr ? c.allowed : "(none)"));
    const trv_conn conn = record_with_peer(c.peer);
    EXPECT_EQ(c.expected, trv_comms_peer_allowed(&conn, c.allowed, c.allow_if_empty));
    // The rows that expect a failure all have a list, so the format below is never given a null
    // pointer.
    if (c.expected == FAIL) {
      EXPECT_EQ(trv_format("connection from \"%s\" rejected, allowed hosts: \"%s\"", c.peer, c.allowed),
                error_text());
    }
  }
}

TEST(AllowedPeers, OnlyTheStartOfALongListIsExamined) {
  listening_port started;
  ASSERT_TRUE(started.open("127.0.0.1"));
  const trv_conn conn = record_with_peer("192.0.2.7");
  // Each comma adds an empty entry. The address has 9 characters and ends at 2040 + 9 = 2049,
  // beyond the examined part, so it does not match. With 2030 commas it ends at 2039 and is found.
  std::string list(2040, ',');
  list += "192.0.2.7";  // begins within the first 2047 characters but ends after them
  EXPECT_EQ(FAIL, trv_comms_peer_allowed(&conn, list.c_str(), 0));
  // The message names the whole list, cut with the error text to 511 characters.
  const std::string message =
      trv_format("connection from \"192.0.2.7\" rejected, allowed hosts: \"%s\"", list.c_str());
  // One less than the buffer size, which leaves room for the terminator.
  EXPECT_EQ(message.substr(0, TRV_COMMS_ERROR_SIZE - 1), error_text());
  std::string shorter(2030, ',');
  shorter += "192.0.2.7";
  EXPECT_EQ(SUCCEED, trv_comms_peer_allowed(&conn, shorter.c_str(), 0));
}

TEST(AllowedPeers, AcceptedLoopbackPeers) {
  listening_port port;
  ASSERT_TRUE(port.open("127.0.0.1")) << error_text();
  std::vector<int> results;
  const exchange_result result = exchange(
      port, "127.0.0.1", TRV_CONN_UNENCRYPTED,
      [&](trv_conn& conn) {
        // The plain and the mapped form of the peer match. The IPv6 loopback does not, although it
        // also means the local machine.
        for (const char* list : {"127.0.0.1", "::ffff:127.0.0.1", "10.0.0.1", "::1"}) {
          results.push_back(trv_comms_peer_allowed(&conn, list, 0));
        }
      },
      [](trv_conn&) {});
  ASSERT_EQ(SUCCEED, result.accept_rc) << result.accept_error;
  EXPECT_EQ((std::vector<int>{SUCCEED, SUCCEED, FAIL, FAIL}), results);
}

// --- outgoing connection failures ---------------------------------------------

TEST(Connect, Failures) {
  listening_port port;  // also starts the socket library
  ASSERT_TRUE(port.open("127.0.0.1")) << error_text();
  // The cases need a port without a listener, above all the one that expects a refused connection.
  // The opened port is given up right after this.
  const uint16_t free_port = static_cast<uint16_t>(port.port() + 1);
  trv_tcp_unlisten(&port.record());

  struct connect_case {
    const char* name;
    const char* source_ip;
    const char* host;
    uint16_t port;
    int tls;
    const char* tls_arg1;
    // The star stands where the system's own wording follows, which differs between platforms.
    std::string error;  // exact, or the start when it ends with "*"
  };
  // The PSK rows name a port where nobody listens and still expect the PSK error, so the identity
  // must be checked before any connection is tried. A null and an empty identity are treated
  // alike.
  const connect_case cases[] = {
      {"PSK without identity", nullptr, "127.0.0.1", free_port, TRV_CONN_TLS_PSK, nullptr,
       "cannot connect with PSK: PSK not available"},
      {"PSK with empty identity", nullptr, "127.0.0.1", free_port, TRV_CONN_TLS_PSK, "",
       "cannot connect with PSK: PSK not available"},
      {"host does not resolve", nullptr, "name.invalid", free_port, TRV_CONN_UNENCRYPTED, nullptr,
       "cannot resolve [name.invalid]"},
      {"source is not numeric", "localhost", "127.0.0.1", free_port, TRV_CONN_UNENCRYPTED, nullptr,
       "invalid source IP address [localhost]"},
      {"nobody listens", nullptr, "127.0.0.1", free_port, TRV_CONN_UNENCRYPTED, nullptr,
       trv_format("cannot connect to [[127.0.0.1]:%hu]: Connection refused.", free_port)},
      {"source of another family", "::1", "127.0.0.1", free_port, TRV_CONN_UNENCRYPTED, nullptr, "bind() failed: *"},
  };
  for (const connect_case& c : cases) {
    SCOPED_TRACE(c.name);
    trv_conn conn;
    EXPECT_EQ(FAIL, trv_comms_connect(&conn, c.source_ip, c.host, c.port, kTimeout, c.tls, c.tls_arg1, nullptr));
    // Whatever step fails, no socket may stay in the record.
    EXPECT_EQ(TRV_INVALID_SOCKET, conn.sock);
    if (c.error.back() == '*') {
      EXPECT_EQ(0u, error_text().find(c.error.substr(0, c.error.size() - 1))) << error_text();
    } else {
      EXPECT_EQ(c.error, error_text());
    }
  }
}

TEST(Connect, UnknownTlsModeIsImpossible) {
  trv_conn conn;
  ::testing::internal::CaptureStderr();
  // An unknown mode is reported on standard error and returned as a failure; the program goes on,
  // unlike with the exit macro for impossible states.
  EXPECT_EQ(FAIL, trv_comms_connect(&conn, nullptr, "127.0.0.1", 1, 1, 3, nullptr, nullptr));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, printed.find("Something impossible has just happened.")) << printed;
}

TEST(Connect, TlsNeedsTheTlsLayer) {
  listening_port port;
  ASSERT_TRUE(port.open("127.0.0.1")) << error_text();
  trv_settings().timeout = kTimeout;
  trv_conn listener = port.record();
  // A listener must take the connection so that the TCP part succeeds and the failure comes from
  // the TLS step alone. Its own result does not matter.
  std::thread server([&] {
    trv_comms_accept(&listener, TRV_CONN_UNENCRYPTED);
    trv_comms_end_accepted(&listener);
  });
  trv_conn conn;
  EXPECT_EQ(FAIL, trv_comms_connect(&conn, "127.0.0.1", "127.0.0.1", port.port(), kTimeout, TRV_CONN_TLS_CERT,
                                    nullptr, nullptr));
  EXPECT_EQ(trv_format("TCP successful, cannot establish TLS to [[127.0.0.1]:%hu]: TLS support is not available",
                       port.port()),
            error_text());
  // The closed socket also frees the server thread: its accept waits for a first byte, and the
  // client's close ends that wait. Only then can the join return.
  EXPECT_EQ(TRV_INVALID_SOCKET, conn.sock);
  server.join();
}

TEST(Connect, SourceAddressIsUsed) {
  listening_port port;
  ASSERT_TRUE(port.open("127.0.0.1")) << error_text();
  std::string peer;
  trv_settings().timeout = kTimeout;
  trv_conn listener = port.record();
  std::thread server([&] {
    // The server thread writes peer, and the test reads it only after the join.
    if (trv_comms_accept(&listener, TRV_CONN_UNENCRYPTED) == SUCCEED) peer = listener.peer_text;
    trv_comms_end_accepted(&listener);
  });
  trv_conn conn;
  const int rc = trv_comms_connect(&conn, "127.0.0.1", "127.0.0.1", port.port(), kTimeout, TRV_CONN_UNENCRYPTED,
                                   nullptr, nullptr);
  // If the connect failed, the server would still wait in its accept and the join would hang. A
  // second connection, without a source address, releases it.
  if (rc != SUCCEED) {
    trv_conn unblock;
    trv_comms_connect(&unblock, nullptr, "127.0.0.1", port.port(), kTimeout, TRV_CONN_UNENCRYPTED, nullptr, nullptr);
    trv_comms_close(&unblock);
  }
  // The client sends nothing, so it must close before the join: the close is what lets the accept
  // decide and return.
  trv_comms_close(&conn);
  server.join();
  EXPECT_EQ(SUCCEED, rc) << error_text();
  EXPECT_EQ("127.0.0.1", peer);
}

// --- the record ------------------------------------------------------------------

TEST(Record, CopiesPointIntoTheirOwnBuffers) {
  trv_conn original;
  // Nine bytes are the eight characters and the terminator, while received_len counts the eight
  // alone. The cursor at offset 4 points to the second line.
  memcpy(original.fixed_buf, "one\ntwo\n", 9);
  original.data = original.fixed_buf;
  original.received_len = 8;
  original.line_cursor = original.fixed_buf + 4;
  // A member-by-member copy would leave data and the cursor pointing into the original's buffer,
  // so the copy must move both to the same offsets in its own.
  const trv_conn copy = original;
  EXPECT_EQ(copy.fixed_buf, copy.data);
  EXPECT_EQ(copy.fixed_buf + 4, copy.line_cursor);

  original.heap_buf.reset(new char[16]);
  original.heap_size = 16;
  memcpy(original.heap_buf.get(), "heap", 5);
  original.data = original.heap_buf.get();
  original.data_storage = TRV_BUF_HEAP;
  trv_conn second;
  // Assignment is checked apart from construction, this time with heap data. The record owns that
  // buffer, so the copy needs a separate one with the same content.
  second = original;
  EXPECT_NE(original.data, second.data);
  EXPECT_STREQ("heap", second.data);
  EXPECT_EQ(TRV_BUF_HEAP, second.data_storage);
}

}  // namespace
