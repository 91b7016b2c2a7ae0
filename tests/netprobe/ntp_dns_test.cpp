// The NTP request and reply checks, the DNS reply reader (names that loop or point
// outside the message included), the record lines and the DNS items over a stand-in
// resolver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "item_eval.h"
#include "trv/net_probe_items.h"

namespace {

using namespace netprobe_test;
using netfs_test::check_case;
using netfs_test::evaluate;
using netfs_test::item_case;

using bytes = std::vector<unsigned char>;

TEST(Ntp, RequestCarriesTheTransmitTime) {
  const std::string request = make_ntp_request(0.5);  // 1970, half a second in
  ASSERT_EQ(TRV_NTP_PACKET_SIZE, request.size());
  // 0x1B is 00 011 011 in bits: no leap warning, version 3, mode 3 (client).
  EXPECT_EQ(0x1B, static_cast<unsigned char>(request[0]));
  for (size_t i = 1; i < 40; ++i) EXPECT_EQ(0, request[i]) << i;
  // 2208988800 seconds after 1900 is 0x83AA7E80; half a second is 0x80000000.
  const bytes expected = {0x83, 0xAA, 0x7E, 0x80, 0x80, 0x00, 0x00, 0x00};
  // The transmit time fills the last eight bytes, high byte first: four for the seconds, four for
  // the fraction in units of 1/2^32 second.
  EXPECT_EQ(expected, bytes(request.begin() + 40, request.end()));
}

// A reply as a server of stratum 2 would send it to `request`.
std::string ntp_reply(const std::string& request) {
  std::string reply(48, '\0');
  reply[0] = 0x1C;  // version 3, mode 4
  reply[1] = 2;
  // A server returns the client's transmit time (bytes 40 to 47) as the originate time (bytes 24
  // to 31); that is how a reply is tied to its request.
  memcpy(&reply[24], &request[40], 8);
  reply[40] = '\x83';
  return reply;
}

TEST(Ntp, ReplyChecks) {
  const std::string request = make_ntp_request(1700000000.25);
  struct reply_case {
    const char* what;
    std::string reply;
    int expected;
  };
  // Each case after the first starts from a fresh valid reply and changes one thing, so its result
  // can have only that cause.
  std::vector<reply_case> cases;
  cases.push_back({"valid", ntp_reply(request), SUCCEED});
  cases.push_back({"47 bytes", ntp_reply(request).substr(0, 47), FAIL});
  cases.push_back({"49 bytes", ntp_reply(request) + "x", FAIL});
  std::string reply = ntp_reply(request);
  // Bits 00 100 100: the mode is right for a server, so only the version differs from the
  // request's.
  reply[0] = 0x24;  // version 4, mode 4
  cases.push_back({"version 4", reply, FAIL});
  reply = ntp_reply(request);
  reply[0] = 0x1B;  // version 3, mode 3
  cases.push_back({"mode 3", reply, FAIL});
  reply = ntp_reply(request);
  reply[1] = 16;
  cases.push_back({"stratum 16", reply, FAIL});
  reply = ntp_reply(request);
  reply[1] = 15;
  cases.push_back({"stratum 15", reply, SUCCEED});
  reply = ntp_reply(request);
  // Flips the lowest bit of the originate time's last byte, so a comparison that stopped early
  // would miss it.
  reply[31] ^= 1;
  cases.push_back({"other originate time", reply, FAIL});
  reply = ntp_reply(request);
  // Bytes 41 to 47 are zero already, so this clears the whole transmit time.
  reply[40] = 0;
  cases.push_back({"no transmit time", reply, FAIL});
  for (const reply_case& c : cases) {
    EXPECT_EQ(c.expected, unpack_ntp(request.data(), c.reply.data(), c.reply.size())) << c.what;
  }
}

TEST(Ntp, NoServerIsDown) {
  // A service that does not answer is a value of 0 and not an error of the item.
  const item_case cases[] = {
      {"net.udp.service[ntp,127.0.0.1,9]", nullptr, RESULT_UINT64, 0},
      {"net.udp.service.perf[ntp,127.0.0.1,9]", nullptr, RESULT_DOUBLE, 0, 0.0},
  };
  timeout_setting timeout(1);
  for (const item_case& c : cases) check_case(c);
}

// --- DNS replies ----------------------------------------------------------------

void put16(bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}

void put32(bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

// Writes each label as a length byte and its text, then a zero byte: "test.zone" gives 4 test 4
// zone 0, 11 bytes. An empty name gives the zero byte alone, and a dot at the end adds no empty
// label. Lengths are not checked, so labels must be at most 63 bytes: in a larger value the top
// two bits have another meaning.
void put_name(bytes& b, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(static_cast<unsigned char>(dot - start));
    b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  b.push_back(0);
}

// A reply header and the question "test.zone" (at offset 12), type A.
bytes reply_start(unsigned rcode, unsigned answers) {
  // The header takes 12 bytes, the name 11, type and class 4, so the first answer starts at offset
  // 27. `answers` is only the announced number: the caller has to append the records, and some
  // tests announce more than they add.
  bytes b;
  put16(b, 0x1234);
  // 0x8180 marks a reply to a recursive query, with recursion available; the response code sits in
  // the lowest four bits.
  put16(b, 0x8180 | rcode);
  put16(b, 1);
  put16(b, answers);
  put16(b, 0);
  put16(b, 0);
  put_name(b, "test.zone");
  put16(b, 1);
  put16(b, 1);
  return b;
}

constexpr unsigned kZoneName = 0xC00C;  // a pointer to "test.zone"

// One answer record named by a pointer to the question, with its data.
void put_record(bytes& b, unsigned type, const bytes& data) {
  // The length field follows the size of `data`, whatever the data holds, so tests of faulty
  // contents need no other change. Type, class 1 and a lifetime of 300 seconds come before it.
  put16(b, kZoneName);
  put16(b, type);
  put16(b, 1);
  put32(b, 300);
  put16(b, static_cast<unsigned>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}

bytes name_bytes(const std::string& name) {
  bytes b;
  put_name(b, name);
  return b;
}

TEST(DnsReply, RecordsOfEveryKind) {
  // The announced 9 has to equal the number of put_record calls below; with a larger number the
  // whole reply would be refused.
  bytes reply = reply_start(0, 9);
  put_record(reply, TRV_DNS_A, {192, 0, 2, 7});
  bytes mx;
  put16(mx, 10);
  put_name(mx, "mail.test.zone");
  put_record(reply, TRV_DNS_MX, mx);
  bytes srv;
  put16(srv, 1);
  put16(srv, 2);
  put16(srv, 5060);
  put16(srv, kZoneName);  // a compressed target
  put_record(reply, TRV_DNS_SRV, srv);
  bytes soa = name_bytes("ns1.test.zone");
  const bytes admin = name_bytes("admin.test.zone");
  soa.insert(soa.end(), admin.begin(), admin.end());
  for (uint32_t v : {2026121401u, 3600u, 600u, 86400u, 300u}) put32(soa, v);
  put_record(reply, TRV_DNS_SOA, soa);
  put_record(reply, TRV_DNS_TXT, {3, 'o', 'n', 'e', 3, 't', 'w', 'o'});
  put_record(reply, TRV_DNS_CNAME, name_bytes("alias.test.zone"));
  put_record(reply, TRV_DNS_HINFO, {3, 'c', 'p', 'u', 2, 'o', 's'});
  put_record(reply, TRV_DNS_NULL, {1, 2, 3});
  // A type the reader does not know is kept, with a name made from its number and none of its data
  // shown.
  put_record(reply, 99, {1, 2});

  std::vector<dns_record> answer;
  ASSERT_EQ(0, parse_dns_reply(reply.data(), reply.size(), answer));
  ASSERT_EQ(9u, answer.size());
  // Names are padded to 20 characters and types to 8, with a blank between columns. Newlines stand
  // between lines, so none follows the last one.
  EXPECT_EQ("test.zone            A        192.0.2.7\n"
            "test.zone            MX       10 mail.test.zone\n"
            "test.zone            SRV      1 2 5060 test.zone\n"
            "test.zone            SOA      ns1.test.zone admin.test.zone 2026121401 3600 600 86400 300\n"
            "test.zone            TXT      \"one two\"\n"
            "test.zone            CNAME    alias.test.zone\n"
            "test.zone            HINFO    \"cpu\" \"os\"\n"
            "test.zone            NULL     len:3\n"
            "test.zone            T_99    ",
            format_dns_records(answer));
}

TEST(DnsReply, FaultsAreReported) {
  struct fault_case {
    const char* what;
    bytes reply;
    int status;
  };
  std::vector<fault_case> cases;
  cases.push_back({"no such name", reply_start(3, 0), TRV_DNS_RCODE_BASE + 3});
  cases.push_back({"server failure", reply_start(2, 0), TRV_DNS_RCODE_BASE + 2});
  cases.push_back({"no records", reply_start(0, 0), TRV_DNS_NO_RECORDS});
  cases.push_back({"short header", bytes{0x12, 0x34, 0x81}, TRV_DNS_BAD_PACKET});

  bytes b = reply_start(0, 1);
  b[2] &= 0x7F;  // a query, not a reply
  cases.push_back({"not a reply", b, TRV_DNS_BAD_PACKET});

  b = reply_start(0, 1);  // the answer's name points at itself
  // The size is taken before the bytes are added, so it is the offset of this name: 27, giving the
  // pointer 0xC01B. The rest of the record is well formed, which leaves the loop as the only
  // fault.
  put16(b, 0xC000 | static_cast<unsigned>(b.size()));
  put16(b, 1);
  put16(b, 1);
  put32(b, 1);
  put16(b, 4);
  put32(b, 0x7F000001);
  cases.push_back({"pointer loop", b, TRV_DNS_BAD_PACKET});

  b = reply_start(0, 1);  // two pointers that point at each other
  // With `here` at 27, the pointer at 27 leads to 29 and the one at 29 back to 27. A check only
  // for a pointer to itself would not notice this.
  const unsigned here = static_cast<unsigned>(b.size());
  put16(b, 0xC000 | (here + 2));
  put16(b, 0xC000 | here);
  cases.push_back({"pointer cycle", b, TRV_DNS_BAD_PACKET});

  b = reply_start(0, 1);
  // The largest offset a pointer can hold, 16383, while the message has 43 bytes.
  put16(b, 0xC000 | 0x3FFF);
  put16(b, 1);
  put16(b, 1);
  put32(b, 1);
  put16(b, 4);
  put32(b, 0x7F000001);
  cases.push_back({"pointer beyond the message", b, TRV_DNS_BAD_PACKET});

  b = reply_start(0, 1);
  put_record(b, TRV_DNS_A, {1, 2, 3, 4});
  b.resize(b.size() - 2);
  cases.push_back({"cut data", b, TRV_DNS_BAD_PACKET});

  b = reply_start(0, 1);
  put_record(b, TRV_DNS_A, {1, 2, 3});
  cases.push_back({"address of 3 bytes", b, TRV_DNS_BAD_PACKET});

  b = reply_start(0, 1);
  put_record(b, TRV_DNS_TXT, {5, 'a', 'b'});
  cases.push_back({"string beyond its record", b, TRV_DNS_BAD_PACKET});

  b = reply_start(0, 1);
  put_record(b, TRV_DNS_MX, {0, 10, 0xC0});
  cases.push_back({"name cut inside its pointer", b, TRV_DNS_BAD_PACKET});

  b = reply_start(0, 1);
  bytes long_name;
  // Each label has the allowed 63 bytes; together they make 5 * 64 + 1 = 321, over the limit for a
  // whole name.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  put_record(b, TRV_DNS_CNAME, long_name);
  cases.push_back({"name over 255 bytes", b, TRV_DNS_BAD_PACKET});

  b = reply_start(0, 1);
  // 0x41 has 01 as its top bits, neither a plain length (00) nor a pointer (11).
  put_record(b, TRV_DNS_PTR, {0x41, 'a', 0});
  cases.push_back({"extended label type", b, TRV_DNS_BAD_PACKET});

  b = reply_start(0, 2);
  put_record(b, TRV_DNS_A, {1, 2, 3, 4});
  cases.push_back({"fewer records than announced", b, TRV_DNS_BAD_PACKET});

  for (const fault_case& c : cases) {
    std::vector<dns_record> answer;
    EXPECT_EQ(c.status, parse_dns_reply(c.reply.data(), c.reply.size(), answer)) << c.what;
    // A failed reply must leave nothing behind, even where its first record was readable, as in
    // the last case.
    EXPECT_TRUE(answer.empty()) << c.what;
  }
}

TEST(DnsReply, OddLabelBytesAreEscaped) {
  bytes b = reply_start(0, 1);
  // One label of five bytes. Its inner dot is escaped so that it cannot be taken for a label's
  // end; bytes that cannot be printed become three decimal digits, so newline is \010.
  put_record(b, TRV_DNS_PTR, {5, 'a', '.', '\n', '\\', 0x01, 0});
  std::vector<dns_record> answer;
  ASSERT_EQ(0, parse_dns_reply(b.data(), b.size(), answer));
  ASSERT_EQ(1u, answer.size());
  EXPECT_EQ("a\\.\\010\\\\\\001", answer[0].host);
}

TEST(DnsRecords, Lines) {
  EXPECT_EQ("WKS", dns_type_name(TRV_DNS_WKS));
  EXPECT_EQ("T_28", dns_type_name(28));
  EXPECT_EQ("ANY", dns_type_name(TRV_DNS_ANY));

  dns_record txt;
  txt.name = "a.zone";
  txt.type = TRV_DNS_TXT;
  EXPECT_EQ("a.zone               TXT      \"\"", format_dns_records({txt}));
  dns_record minfo;
  minfo.name = "a.zone";
  minfo.type = TRV_DNS_MINFO;
  minfo.host = "box";
  minfo.host2 = "errors";
  EXPECT_EQ("a.zone               MINFO    box errors", format_dns_records({minfo}));
  dns_record wide = txt;
  wide.name = std::string(30, 'n');
  EXPECT_EQ(wide.name + " TXT      \"\"", format_dns_records({wide}));

  // The lines stop at 2047 characters.
  dns_record a;
  a.name = "host.zone";
  a.type = TRV_DNS_A;
  a.address = "10.0.0.1";
  // Each line has 38 characters and a newline, so 100 of them would need 3899. The cut at 2047
  // comes after 52 whole lines (2028) and 19 characters of the next: lines are not kept whole.
  const std::vector<dns_record> many(100, a);
  const std::string text = format_dns_records(many);
  EXPECT_EQ(2047u, text.size());
  EXPECT_EQ(0u, text.find("host.zone            A        10.0.0.1\nhost.zone"));
}

// --- DNS items over a stand-in resolver -------------------------------------------

class stand_in_resolver : public dns_source {
 public:
  int status = 0;
  std::vector<dns_record> records;
  int delay_seconds = 0;
  dns_query last;
  int calls = 0;

  // Notes the query before any delay, so a test can see it even if the item has given up. Records
  // are handed over whatever the status, which lets a test pair a failure with records.
  int query(const dns_query& query, std::vector<dns_record>& answer) override {
    last = query;
    ++calls;
    if (delay_seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(delay_seconds));
    answer = records;
    return status;
  }
};

class DnsItems : public ::testing::Test {
 protected:
  // The source in use is a pointer to this fixture's member, so TearDown has to replace it before
  // the fixture is destroyed.
  void SetUp() override { use_dns_source(&resolver_); }
  void TearDown() override { use_dns_source(nullptr); }

  stand_in_resolver resolver_;
};

TEST_F(DnsItems, Parameters) {
  // 2147483648 is one more than an int can hold. The sixth parameter is compared with case, unlike
  // the record type: TCP is refused here, while mx and Srv are accepted below.
  const item_case cases[] = {
      {"net.dns[,zone,A,1,1,udp,x]", "Too many parameters."},
      {"net.dns.record[,zone,AAAA]", "Invalid third parameter."},
      {"net.dns.record[,zone,WKS]", "Invalid third parameter."},
      {"net.dns.record[,zone,A,0]", "Invalid fourth parameter."},
      {"net.dns.record[,zone,A,x]", "Invalid fourth parameter."},
      {"net.dns.record[,zone,A,2147483648]", "Invalid fourth parameter."},
      {"net.dns.record[,zone,A,1,0]", "Invalid fifth parameter."},
      {"net.dns.record[,zone,A,1,-2]", "Invalid fifth parameter."},
      {"net.tcp.dns[,zone,A,1,1,TCP]", "Invalid sixth parameter."},
      {"net.tcp.dns.query[,zone,A,1,1,sctp]", "Invalid sixth parameter."},
  };
  for (const item_case& c : cases) check_case(c);
  EXPECT_EQ(0, resolver_.calls);
}

TEST_F(DnsItems, QueryFollowsTheParameters) {
  struct query_case {
    const char* key;
    std::string server;
    std::string zone;
    uint16_t type;
    int timeout;
    int count;
    bool use_tcp;
  };
  // Empty parameters mean the same as absent ones: type SOA, timeout 1, 2 tries, UDP. The
  // net.tcp.dns keys use UDP as well unless the sixth parameter is tcp.
  const query_case cases[] = {
      {"net.dns", "", TRV_DEFAULT_DNS_ZONE, TRV_DNS_SOA, 1, 2, false},
      {"net.dns[,,,,,]", "", TRV_DEFAULT_DNS_ZONE, TRV_DNS_SOA, 1, 2, false},
      {"net.dns[127.0.0.1,test.zone,mx]", "127.0.0.1", "test.zone", TRV_DNS_MX, 1, 2, false},
      {"net.dns.record[,test.zone,Srv,5,3,tcp]", "", "test.zone", TRV_DNS_SRV, 5, 3, true},
      {"net.tcp.dns.query[,test.zone,any,,,udp]", "", "test.zone", TRV_DNS_ANY, 1, 2, false},
      {"net.tcp.dns[,test.zone,null,2147483647,1]", "", "test.zone", TRV_DNS_NULL, 2147483647, 1, false},
  };
  for (const query_case& c : cases) {
    item_result result;
    ASSERT_EQ(SUCCEED, evaluate(c.key, result)) << c.key;
    EXPECT_EQ(c.server, resolver_.last.server) << c.key;
    EXPECT_EQ(c.zone, resolver_.last.zone) << c.key;
    EXPECT_EQ(c.type, resolver_.last.type) << c.key;
    EXPECT_EQ(c.timeout, resolver_.last.timeout) << c.key;
    EXPECT_EQ(c.count, resolver_.last.count) << c.key;
    EXPECT_EQ(c.use_tcp, resolver_.last.use_tcp) << c.key;
  }
  const std::string long_zone(3000, 'z');
  item_result result;
  ASSERT_EQ(SUCCEED, evaluate("net.dns[," + long_zone + "]", result));
  EXPECT_EQ(2047u, resolver_.last.zone.size());
}

TEST_F(DnsItems, Results) {
  dns_record mx;
  mx.name = "test.zone";
  mx.type = TRV_DNS_MX;
  mx.numbers[0] = 5;
  mx.host = "mx.test.zone";
  // Two records, yet net.dns gives 1: it tells whether there was an answer, not how many records
  // it had.
  resolver_.records = {mx, mx};
  EXPECT_EQ(1u, netfs_test::uint_of("net.dns[,test.zone,MX]"));
  item_result result;
  ASSERT_EQ(SUCCEED, evaluate("net.dns.record[,test.zone,MX]", result));
  EXPECT_EQ(RESULT_TEXT, result.kinds);
  EXPECT_EQ("test.zone            MX       5 mx.test.zone\ntest.zone            MX       5 mx.test.zone",
            result.text_value);

  resolver_.status = TRV_DNS_RCODE_BASE + 3;
  EXPECT_EQ(0u, netfs_test::uint_of("net.dns[,test.zone,MX]"));
  // The message's words are the platform's (dns_message_test); the item gives the status.
  const std::string no_such_name = dns_query_failure_message(TRV_DNS_RCODE_BASE + 3);
  EXPECT_EQ(0u, no_such_name.find("Cannot perform DNS query: [9003]")) << no_such_name;
  check_case({"net.dns.record[,test.zone,MX]", no_such_name.c_str()});
  check_case({"net.tcp.dns[not-an-address,test.zone]", nullptr, RESULT_UINT64, 0});
  check_case({"net.tcp.dns.query[not-an-address,test.zone]",
              dns_query_failure_message(TRV_DNS_INVALID_SERVER).c_str()});
  EXPECT_EQ(0u, dns_query_failure_message(TRV_DNS_INVALID_SERVER).find("Cannot perform DNS query: [9552]"));

  resolver_.status = 0;
  resolver_.records = {};
  check_case({"net.dns.record[,test.zone,MX]", nullptr, RESULT_TEXT, 0, 0, ""});

  // A record without a name fails the item without a message of its own.
  dns_record nameless = mx;
  nameless.name.clear();
  resolver_.records = {mx, nameless};
  item_request request;
  request.key = "net.dns.record";
  request.params = {"", "test.zone", "MX"};
  item_result failed;
  EXPECT_EQ(SYSINFO_RET_FAIL, net_dns_record(request, failed));
  EXPECT_EQ(nullptr, result_message(failed));
}

TEST_F(DnsItems, AResolverThatHangsIsGivenUpAtTimeout) {
  timeout_setting timeout(1);
  // The delay is longer than the Timeout and shorter than the sleep at the end. Keep that order:
  // an abandoned query still uses `resolver_`, which goes away with the fixture.
  resolver_.delay_seconds = 4;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0u, netfs_test::uint_of("net.dns[,test.zone]"));
  check_case({"net.dns.record[,test.zone]", dns_query_failure_message(TRV_DNS_TIMEOUT).c_str()});
  EXPECT_EQ(0u, dns_query_failure_message(TRV_DNS_TIMEOUT).find("Cannot perform DNS query: [1460]"));
  // Two full waits would take 8 seconds, two timeouts about 2.
  EXPECT_LT(seconds_since(start), 7.5);  // both gave up before the resolver answered
  // The abandoned queries finish on their own before the stand-in goes away.
  std::this_thread::sleep_for(std::chrono::seconds(5));
}

}  // namespace
