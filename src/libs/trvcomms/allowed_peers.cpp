// The check of an accepted peer against a list of allowed hosts. Names are
// resolved again for every connection; numeric entries are read without a look-up.
// IPv4 entries match IPv4-mapped and IPv4-compatible IPv6 peers and the reverse.
#include <cstring>
#include <string>
#include <vector>

#include "comms_internal.h"
#include "socket_api.h"
#include "trv/common.h"

using trv_net::ip_bytes;
using trv_net::sock_address;

namespace {

// The last four bytes of an IPv6 address of the form ::a.b.c.d or ::ffff:a.b.c.d.
bool embeds_ip4(const ip_bytes& ip6, const ip_bytes& ip4) {
  static const unsigned char zeros[12] = {};
  static const unsigned char mapped[4] = {0, 0, 0xff, 0xff};
  if (memcmp(ip6.bytes, zeros, 8) != 0) return false;
  if (memcmp(ip6.bytes + 8, zeros, 4) != 0 && memcmp(ip6.bytes + 8, mapped, 4) != 0) return false;
  return memcmp(ip6.bytes + 12, ip4.bytes, 4) == 0;
}

bool same_host(const ip_bytes& listed, const ip_bytes& peer) {
  if (listed.family == 4 && peer.family == 4) return memcmp(listed.bytes, peer.bytes, 4) == 0;
  if (listed.family == 6 && peer.family == 6) return memcmp(listed.bytes, peer.bytes, 16) == 0;
  if (listed.family == 4 && peer.family == 6) return embeds_ip4(peer, listed);
  if (listed.family == 6 && peer.family == 4) return embeds_ip4(listed, peer);
  return false;
}

// A numeric entry is read as one address without a look-up: a resolution with open
// family and type also asks the system for its interface addresses and takes a lock
// that every listener thread would wait for on every connection. Names are
// resolved in full, anew each time.
bool resolve_entry(const std::string& entry, std::vector<sock_address>* addresses) {
  if (trv_net::resolve(entry.c_str(), nullptr, trv_net::sock_type::stream, trv_net::resolve_numeric_host,
                       addresses) == 0) {
    return true;
  }
  return trv_net::resolve(entry.c_str(), nullptr, trv_net::sock_type::stream, trv_net::resolve_no_hints,
                          addresses) == 0;
}

}  // namespace

int trv_comms_peer_allowed(const trv_conn* conn, const char* allowed_hosts, int allow_if_empty) {
  if (allow_if_empty == 1 && (allowed_hosts == nullptr || *allowed_hosts == '\0')) return SUCCEED;

  start_socket_library();
  const std::string list = allowed_hosts != nullptr ? allowed_hosts : "";
  const std::string examined = list.substr(0, TRV_MAX_ALLOWED_HOSTS_TEXT);

  sock_address peer_address;
  memcpy(peer_address.storage, conn->peer_addr, sizeof(peer_address.storage));
  peer_address.length = conn->peer_addr_len;
  const ip_bytes peer = trv_net::address_bytes(peer_address);

  size_t start = 0;
  while (start <= examined.size()) {
    size_t end = examined.find(',', start);
    if (end == std::string::npos) end = examined.size();
    const std::string entry = examined.substr(start, end - start);
    start = end + 1;

    std::vector<sock_address> addresses;
    if (!resolve_entry(entry, &addresses)) continue;
    for (const sock_address& address : addresses) {
      if (same_host(trv_net::address_bytes(address), peer)) return SUCCEED;
    }
  }
  trv_comms_set_error("connection from \"%s\" rejected, allowed hosts: \"%s\"", conn->peer_text, list.c_str());
  return FAIL;
}
