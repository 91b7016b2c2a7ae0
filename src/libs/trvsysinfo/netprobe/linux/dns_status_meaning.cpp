// The DNS items' statuses on Linux: the resolver library's outcomes carry the
// numbers that the Windows DNS client gives (so that servers see the same codes on
// both), but nobody on Linux can look those numbers up, so each is said in words.
#include "trv/common.h"
#include "trv/net_probe_items.h"

namespace {

// The response codes of a reply (RFC 1035, RFC 2136), by their usual names.
const char* response_code_meaning(int rcode) {
  switch (rcode) {
    case 1: return "FORMERR: the server could not read the query";
    case 2: return "SERVFAIL: the server failed to answer";
    case 3: return "NXDOMAIN: the name does not exist";
    case 4: return "NOTIMP: the server does not support this kind of query";
    case 5: return "REFUSED: the server refused the query";
    case 6: return "YXDOMAIN: a name exists that should not";
    case 7: return "YXRRSET: a record set exists that should not";
    case 8: return "NXRRSET: a record set that should exist does not";
    case 9: return "NOTAUTH: the server is not authoritative for the zone";
    case 10: return "NOTZONE: the name is not in the zone";
    default: return nullptr;
  }
}

}  // namespace

std::string dns_status_meaning(int status) {
  switch (status) {
    case TRV_DNS_INVALID_NAME: return "the name cannot be put into a query";
    // The resolver library asks the next server when one answers SERVFAIL, NOTIMP or
    // REFUSED, and reports only that no server answered when all have done so.
    case TRV_DNS_TIMEOUT: return "no answer: the servers did not reply in time, or refused or failed the query";
    case TRV_DNS_NO_RECORDS: return "the name has no records of this type";
    case TRV_DNS_BAD_PACKET: return "the reply cannot be read";
    case TRV_DNS_INVALID_SERVER: return "the server is not an IPv4 address";
    default: break;
  }
  if (status > TRV_DNS_RCODE_BASE && status <= TRV_DNS_RCODE_BASE + 15) {
    const int rcode = status - TRV_DNS_RCODE_BASE;
    if (const char* meaning = response_code_meaning(rcode)) return meaning;
    return trv_format("the server answered with response code %d", rcode);
  }
  return std::string();
}
