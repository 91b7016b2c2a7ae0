// DNS queries through the resolver library: a resolver state of our own per query,
// so that the server, the wait per try, the number of tries and TCP can be set for
// this query alone. The reply is read by the shared reply reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "trv/log.h"
#include "trv/net_probe_items.h"

namespace {

constexpr int kMaxReply = 65536;

// The library waits `retrans` seconds for the first try and twice as long for each
// further one. The item's wait and tries are kept as far as they fit into the
// budget, so that a query given up at the agent's Timeout does not go on asking
// long after in the background.
void fit_tries_into_budget(const dns_query& query, struct __res_state& state) {
  int wait = query.timeout;
  int tries = query.count;
  if (query.budget > 0) {
    if (wait > query.budget) wait = query.budget;
    long long total = 0;
    int fitting = 0;
    while (fitting < tries && fitting < 30) {
      total += static_cast<long long>(wait) << fitting;
      if (total > query.budget && fitting > 0) break;
      ++fitting;
    }
    tries = fitting;
  }
  state.retrans = wait;
  state.retry = tries;
}

class resolver_source : public dns_source {
 public:
  int query(const dns_query& query, std::vector<dns_record>& answer) override {
    std::unique_ptr<struct __res_state> state(new struct __res_state());
    memset(state.get(), 0, sizeof(*state));
    if (res_ninit(state.get()) != 0) {
      write_log(LEVEL_DEBUG, "cannot initialise the resolver");
      return TRV_DNS_TIMEOUT;
    }
    fit_tries_into_budget(query, *state);
    if (query.use_tcp) state->options |= RES_USEVC;
    if (!query.server.empty()) {
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_port = htons(dns_server_port());
      if (inet_pton(AF_INET, query.server.c_str(), &server.sin_addr) != 1) {
        res_nclose(state.get());
        return TRV_DNS_TIMEOUT;
      }
      // The library keeps the addresses of IPv6 servers apart; one there would win.
      if (state->_u._ext.nsaddrs[0] != nullptr) {
        free(state->_u._ext.nsaddrs[0]);
        state->_u._ext.nsaddrs[0] = nullptr;
      }
      state->nsaddr_list[0] = server;
      state->nscount = 1;
    }

    unsigned char request[NS_PACKETSZ];
    const int request_length = res_nmkquery(state.get(), ns_o_query, query.zone.c_str(), ns_c_in, query.type,
                                            nullptr, 0, nullptr, request, sizeof(request));
    if (request_length < 0) {
      res_nclose(state.get());
      return TRV_DNS_INVALID_NAME;
    }
    std::unique_ptr<unsigned char[]> reply(new unsigned char[kMaxReply]);
    const int reply_length = res_nsend(state.get(), request, request_length, reply.get(), kMaxReply);
    const int error = errno;
    res_nclose(state.get());
    if (reply_length < 0) {
      write_log(LEVEL_DEBUG, "DNS query of \"%s\" failed: %s", query.zone.c_str(), strerror(error));
      return TRV_DNS_TIMEOUT;
    }
    return parse_dns_reply(reply.get(), static_cast<size_t>(reply_length < kMaxReply ? reply_length : kMaxReply),
                           answer);
  }
};

}  // namespace

dns_source& system_dns_source() {
  static resolver_source resolver;
  return resolver;
}
