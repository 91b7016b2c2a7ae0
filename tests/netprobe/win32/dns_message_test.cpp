// The message of a DNS query that failed, on Windows: the DNS client's status as it
// stands, which its documentation explains.
#include <gtest/gtest.h>

#include "trv/net_probe_items.h"

namespace {

TEST(DnsMessage, StatusStandsAlone) {
  const struct {
    int status;
    const char* message;
  } cases[] = {
      {TRV_DNS_RCODE_BASE + 3, "Cannot perform DNS query: [9003]"},
      {TRV_DNS_TIMEOUT, "Cannot perform DNS query: [1460]"},
      {TRV_DNS_INVALID_SERVER, "Cannot perform DNS query: [9552]"},
      {9701, "Cannot perform DNS query: [9701]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, dns_query_failure_message(c.status)) << c.status;
}

}  // namespace
