// Sessions between two threads of one process over loopback: a pre-shared key
// session through the connection layer, the key argument of a connect, and a
// server that never answers the handshake.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "listening_port.h"
#include "trv/common.h"
#include "trv/comms.h"
#include "trv/platform.h"
#include "trv/tls.h"

namespace {

constexpr char kKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr char kIdentity[] = "session-test";

class TlsSession : public ::testing::Test {
 protected:
  void SetUp() override {
    psk_path_ = (std::filesystem::temp_directory_path() /
                 ("trv_tls_session_" + std::to_string(trv_process_id()) + ".key"))
                    .string();
    FILE* f = fopen(psk_path_.c_str(), "w");
    fprintf(f, "%s\n", kKey);
    fclose(f);
    trv_tls_settings& settings = trv_tls_config();
    settings = trv_tls_settings{};
    settings[trv_tls_setting::psk_file] = psk_path_;
    settings[trv_tls_setting::psk_identity] = kIdentity;
    ASSERT_TRUE(port_.open("127.0.0.1"));
    trv_tls_init_child();
  }
  void TearDown() override {
    trv_tls_teardown();
    port_.close();
    trv_tls_config() = trv_tls_settings{};
    std::filesystem::remove(psk_path_);
  }

  // Connects with PSK and the given key argument; the listening side does not accept.
  int connect_psk(const char* key_argument, int timeout, trv_conn* conn) {
    return trv_comms_connect(conn, nullptr, "127.0.0.1", port_.port(), timeout, TRV_CONN_TLS_PSK, kIdentity,
                             key_argument);
  }

  std::string psk_path_;
  trv_test::listening_port port_;
};

// The listener allows certificates too but has only a key: it offers the key suites
// and the session is a PSK one, with data both ways.
TEST_F(TlsSession, PskExchangeWithCertificatesAllowedButNotLoaded) {
  for (const char* key_argument : {static_cast<const char*>(nullptr), kKey}) {
    SCOPED_TRACE(key_argument == nullptr ? "configured key" : "key argument");
    int accept_status = FAIL, accepted_attr = 0;
    std::string request;
    std::thread server([&] {
      trv_tls_init_child();
      trv_conn listener(port_.record());
      accept_status = trv_comms_accept(&listener, TRV_CONN_TLS_PSK | TRV_CONN_TLS_CERT);
      if (accept_status == SUCCEED) {
        accepted_attr = listener.conn_attr;
        if (trv_comms_receive(&listener, 0, 5) != FAIL) request = listener.data;
        trv_comms_send(&listener, "1", 1, TRV_SEND_FRAMED, 5);
      }
      trv_comms_end_accepted(&listener);
      trv_tls_teardown();
    });
    trv_conn conn;
    const int status = connect_psk(key_argument, 30, &conn);
    std::string connect_error = trv_comms_error();
    std::string reply;
    if (status == SUCCEED) {
      EXPECT_EQ(conn.conn_attr, TRV_CONN_TLS_PSK);
      EXPECT_EQ(trv_comms_send(&conn, "agent.ping", 10, TRV_SEND_FRAMED, 5), SUCCEED) << trv_comms_error();
      if (trv_comms_receive(&conn, 0, 5) != FAIL) reply = conn.data;
      trv_comms_close(&conn);
    }
    server.join();
    ASSERT_EQ(status, SUCCEED) << connect_error;
    EXPECT_EQ(accept_status, SUCCEED);
    EXPECT_EQ(accepted_attr, TRV_CONN_TLS_PSK);
    EXPECT_EQ(request, "agent.ping");
    EXPECT_EQ(reply, "1");
  }
}

TEST_F(TlsSession, KeyArgumentOfOddLengthIsRefused) {
  trv_conn conn;
  EXPECT_EQ(connect_psk("0011223", 5, &conn), FAIL);
  EXPECT_EQ(std::string(trv_comms_error()),
            trv_format("TCP successful, cannot establish TLS to [[127.0.0.1]:%hu]: invalid PSK", port_.port()));
  EXPECT_EQ(conn.tls, nullptr);
}

// Nobody accepts: the connection waits in the backlog and no handshake reply comes.
TEST_F(TlsSession, StalledHandshakeTimesOut) {
  trv_conn conn;
  EXPECT_EQ(connect_psk(nullptr, 1, &conn), FAIL);
  EXPECT_EQ(std::string(trv_comms_error()),
            trv_format("TCP successful, cannot establish TLS to [[127.0.0.1]:%hu]: ssl_handshake() timed out",
                       port_.port()));
  EXPECT_EQ(conn.tls, nullptr);
}

TEST_F(TlsSession, CertificateConnectWithoutCertificateLoaded) {
  trv_conn conn;
  EXPECT_EQ(trv_comms_connect(&conn, nullptr, "127.0.0.1", port_.port(), 5, TRV_CONN_TLS_CERT, nullptr, nullptr),
            FAIL);
  EXPECT_NE(std::string(trv_comms_error()).find("cannot connect with TLS and certificate: no valid certificate loaded"),
            std::string::npos)
      << trv_comms_error();
}

}  // namespace
