// The resolver library source against a small UDP DNS server on a loopback port:
// the server the item names is asked (on the port the test sets), and a reply
// whose answer holds a malformed name is reported, not followed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "item_eval.h"
#include "trv/net_probe_items.h"

namespace {

using bytes = std::vector<unsigned char>;

// Answers every query with the query itself turned into a reply plus `answer`
// (raw answer records; the count is set to `answer_count`), until stopped.
class fake_dns_server {
 public:
  fake_dns_server(bytes answer, unsigned answer_count, unsigned char rcode = 0)
      : answer_(std::move(answer)), count_(answer_count), rcode_(rcode) {
    sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    timeval wait{0, 100000};
    setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    thread_ = std::thread([this] { serve(); });
  }
  ~fake_dns_server() {
    stop_ = true;
    thread_.join();
    close(sock_);
  }
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }

 private:
  void serve() {
    for (int i = 0; i < 600 && !stop_; ++i) {
      unsigned char query[512];
      sockaddr_in peer{};
      socklen_t length = sizeof(peer);
      const ssize_t n = recvfrom(sock_, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&peer), &length);
      if (n < 12) continue;
      ++queries_;
      if (count_ == 0xFFFF) continue;  // silent
      bytes reply(query, query + n);
      reply[2] |= 0x80;
      reply[3] = static_cast<unsigned char>((reply[3] & 0xF0) | rcode_);
      reply[6] = static_cast<unsigned char>(count_ >> 8);
      reply[7] = static_cast<unsigned char>(count_);
      reply.insert(reply.end(), answer_.begin(), answer_.end());
      sendto(sock_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
    }
  }

  bytes answer_;
  unsigned count_;
  unsigned char rcode_;
  int sock_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

class ResolverSource : public ::testing::Test {
 protected:
  void TearDown() override { set_dns_server_port(53); }
};

// An A record named by a pointer to the question (offset 12).
const bytes kAnswerA = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 1, 0, 0, 4, 10, 1, 2, 3};

TEST_F(ResolverSource, AsksTheNamedServer) {
  fake_dns_server server(kAnswerA, 1);
  set_dns_server_port(server.port());
  item_result result;
  ASSERT_EQ(SUCCEED, netfs_test::evaluate("net.dns.record[127.0.0.1,host.test.zone,A]", result))
      << result.message;
  EXPECT_EQ("host.test.zone       A        10.1.2.3", result.text_value);
  EXPECT_EQ(1u, netfs_test::uint_of("net.dns[127.0.0.1,host.test.zone,A]"));
  EXPECT_EQ(2, server.queries());
}

// A server's refusal keeps the status that servers know and says what it means.
TEST_F(ResolverSource, ResponseCodesAreSaidInWords) {
  const struct {
    unsigned char rcode;
    const char* message;
  } cases[] = {
      {3, "Cannot perform DNS query: [9003] (NXDOMAIN: the name does not exist)"},
      {10, "Cannot perform DNS query: [9010] (NOTZONE: the name is not in the zone)"},
      // The resolver library takes these for a server that cannot serve, tries the
      // next one and at the end reports that none answered.
      {2, "Cannot perform DNS query: [1460] (no answer: the servers did not reply in time, or refused or failed "
          "the query)"},
      {5, "Cannot perform DNS query: [1460] (no answer: the servers did not reply in time, or refused or failed "
          "the query)"},
  };
  for (const auto& c : cases) {
    fake_dns_server server({}, 0, c.rcode);
    set_dns_server_port(server.port());
    netfs_test::check_case({"net.dns.record[127.0.0.1,missing.test.zone,A]", c.message});
    EXPECT_EQ(0u, netfs_test::uint_of("net.dns[127.0.0.1,missing.test.zone,A]"));
  }
}

TEST_F(ResolverSource, MalformedNamesAreReported) {
  // The question ends at offset 32 (0x20), where the answer record starts.
  const std::vector<bytes> answers = {
      // The record's name points at itself.
      {0xC0, 0x20, 0, 1, 0, 1, 0, 0, 1, 0, 0, 4, 10, 1, 2, 3},
      // The name points beyond the message.
      {0xFF, 0xFF, 0, 1, 0, 1, 0, 0, 1, 0, 0, 4, 10, 1, 2, 3},
      // A CNAME whose data (at offset 44) points at itself.
      {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 1, 0, 0, 2, 0xC0, 0x2C},
  };
  for (const bytes& answer : answers) {
    fake_dns_server server(answer, 1);
    set_dns_server_port(server.port());
    netfs_test::check_case({"net.dns.record[127.0.0.1,host.test.zone,A]",
                            "Cannot perform DNS query: [9502] (the reply cannot be read)"});
    EXPECT_EQ(0u, netfs_test::uint_of("net.dns[127.0.0.1,host.test.zone,A]"));
  }
}

TEST_F(ResolverSource, ASilentServerIsGivenUp) {
  fake_dns_server server({}, 0xFFFF);
  set_dns_server_port(server.port());
  netprobe_test::timeout_setting timeout(5);
  netfs_test::check_case({"net.dns.record[127.0.0.1,host.test.zone,A,1,2]",
                          "Cannot perform DNS query: [1460] (no answer: the servers did not reply in time, or "
                          "refused or failed the query)"});
  EXPECT_GE(server.queries(), 2);  // both tries were made
}

}  // namespace
