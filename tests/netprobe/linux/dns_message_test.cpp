// The message of a DNS query that failed, on Linux: the status that servers know,
// then what it means in words.
#include <gtest/gtest.h>

#include "trv/net_probe_items.h"

namespace {

TEST(DnsMessage, StatusIsFollowedByItsMeaning) {
  const struct {
    int status;
    const char* message;
  } cases[] = {
      {TRV_DNS_RCODE_BASE + 3, "Cannot perform DNS query: [9003] (NXDOMAIN: the name does not exist)"},
      {TRV_DNS_RCODE_BASE + 2, "Cannot perform DNS query: [9002] (SERVFAIL: the server failed to answer)"},
      {TRV_DNS_RCODE_BASE + 5, "Cannot perform DNS query: [9005] (REFUSED: the server refused the query)"},
      {TRV_DNS_RCODE_BASE + 1, "Cannot perform DNS query: [9001] (FORMERR: the server could not read the query)"},
      {TRV_DNS_RCODE_BASE + 10, "Cannot perform DNS query: [9010] (NOTZONE: the name is not in the zone)"},
      {TRV_DNS_RCODE_BASE + 11, "Cannot perform DNS query: [9011] (the server answered with response code 11)"},
      {TRV_DNS_TIMEOUT,
       "Cannot perform DNS query: [1460] (no answer: the servers did not reply in time, or refused or failed the "
       "query)"},
      {TRV_DNS_INVALID_NAME, "Cannot perform DNS query: [123] (the name cannot be put into a query)"},
      {TRV_DNS_NO_RECORDS, "Cannot perform DNS query: [9501] (the name has no records of this type)"},
      {TRV_DNS_BAD_PACKET, "Cannot perform DNS query: [9502] (the reply cannot be read)"},
      {TRV_DNS_INVALID_SERVER, "Cannot perform DNS query: [9552] (the server is not an IPv4 address)"},
      // A number that no Linux query gives stays as it is.
      {42, "Cannot perform DNS query: [42]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, dns_query_failure_message(c.status)) << c.status;
}

}  // namespace
