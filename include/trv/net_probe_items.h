// Items that probe network services from the agent's host: a TCP port, named TCP
// and UDP services with a short protocol exchange, web pages and DNS queries.
// Every probe opens and closes its own connection and is given up once the
// agent's Timeout has passed since it began.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trv/sysinfo.h"

int net_tcp_port(const item_request& request, item_result& result);
// net.tcp.service, net.tcp.service.perf, net.udp.service and net.udp.service.perf.
int net_service(const item_request& request, item_result& result);
int net_service_perf(const item_request& request, item_result& result);
int web_page_get(const item_request& request, item_result& result);
int web_page_perf(const item_request& request, item_result& result);
int web_page_regexp(const item_request& request, item_result& result);
// net.dns and net.tcp.dns; net.dns.record and net.tcp.dns.query.
int net_dns(const item_request& request, item_result& result);
int net_dns_record(const item_request& request, item_result& result);

// The zone the DNS items query when none is given.
#define TRV_DEFAULT_DNS_ZONE_TEXT "tarvos.com"
constexpr const char* TRV_DEFAULT_DNS_ZONE = TRV_DEFAULT_DNS_ZONE_TEXT;

// --- NTP ---------------------------------------------------------------------

constexpr size_t TRV_NTP_PACKET_SIZE = 48;
// The client request for the given time (seconds since 1970, with fractions).
std::string make_ntp_request(double unix_time);
// SUCCEED when `response` is a valid answer to `request`; each fault is logged.
int unpack_ntp(const char* request, const char* response, size_t response_len);

// --- DNS ---------------------------------------------------------------------

// Record types by number.
constexpr uint16_t TRV_DNS_A = 1, TRV_DNS_NS = 2, TRV_DNS_MD = 3, TRV_DNS_MF = 4, TRV_DNS_CNAME = 5,
                   TRV_DNS_SOA = 6, TRV_DNS_MB = 7, TRV_DNS_MG = 8, TRV_DNS_MR = 9, TRV_DNS_NULL = 10,
                   TRV_DNS_WKS = 11, TRV_DNS_PTR = 12, TRV_DNS_HINFO = 13, TRV_DNS_MINFO = 14, TRV_DNS_MX = 15,
                   TRV_DNS_TXT = 16, TRV_DNS_SRV = 33, TRV_DNS_ANY = 255;

// Status values of a query, the same numbers on every platform.
constexpr int TRV_DNS_INVALID_NAME = 123;       // the name cannot be put into a query
constexpr int TRV_DNS_TIMEOUT = 1460;           // no answer in time
constexpr int TRV_DNS_RCODE_BASE = 9000;        // 9000 + the reply's response code (9003: no such name)
constexpr int TRV_DNS_NO_RECORDS = 9501;        // the name has no records of the type
constexpr int TRV_DNS_BAD_PACKET = 9502;        // the reply cannot be read
constexpr int TRV_DNS_INVALID_SERVER = 9552;    // the server named is not an IPv4 address

// The item message of a query that failed: "Cannot perform DNS query: [%d]" with the
// status, followed by its meaning in parentheses where the platform gives one.
std::string dns_query_failure_message(int status);
// What a status means in words, or an empty text. Windows gives none: its statuses
// are the DNS client's own and documented with it. Linux has no such documentation
// for these numbers, so it says what each one means (platform code).
std::string dns_status_meaning(int status);

// One record of the answer section, its data already taken apart.
struct dns_record {
  std::string name;  // empty when the record has none
  uint16_t type = 0;
  std::string address;              // A: dotted IPv4
  std::string host;                 // NS..PTR host, SOA primary, MINFO mailbox, MX exchange, SRV target
  std::string host2;                // SOA administrator, MINFO errors mailbox
  uint32_t soa[5] = {};             // serial, refresh, retry, expire, default TTL
  uint16_t numbers[3] = {};         // MX preference; SRV priority, weight, port
  uint32_t data_length = 0;         // NULL
  std::vector<std::string> strings; // HINFO, TXT
};

struct dns_query {
  std::string server;   // empty: the system's configured servers
  std::string zone;
  uint16_t type = TRV_DNS_SOA;
  int timeout = 1;      // seconds per try
  int count = 2;        // tries
  bool use_tcp = false;
  int budget = 0;       // seconds the whole query may take (the agent's Timeout); 0: no bound
};

// Where the DNS items send their queries. The system's source on each platform;
// tests put another in its place.
class dns_source {
 public:
  virtual ~dns_source() = default;
  // 0 with the answer section's records, or a status value above.
  virtual int query(const dns_query& query, std::vector<dns_record>& answer) = 0;
};
dns_source& system_dns_source();
void use_dns_source(dns_source* stand_in);  // nullptr: the system's again
// The port the system source sends to when the query names a server (53 unless
// a test sets another).
void set_dns_server_port(uint16_t port);
uint16_t dns_server_port();

// Reads a reply to a query: the status (0, or a value above) and the records of
// its answer section. Names are checked for loops and for pointers outside the
// message; any fault gives TRV_DNS_BAD_PACKET.
int parse_dns_reply(const unsigned char* message, size_t length, std::vector<dns_record>& answer);
// The lines of net.dns.record for the records, without the final line feed.
std::string format_dns_records(const std::vector<dns_record>& records);
// The printed name of a record type ("T_%d" for one without a name).
std::string dns_type_name(uint16_t type);
