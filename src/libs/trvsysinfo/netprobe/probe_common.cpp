/*
 * Checks probe parameters, opens connections and keeps the time for the network probes. A probe
 * builds its clock first, and connect_probe later hands that clock's deadline to the open
 * connection, so the exchange ends at a time counted from the probe's start. Timeout and source
 * address come from the agent's settings.
 */
#include "netprobe/probe_common.h"

#include "trv/common.h"
#include "trv/port_text.h"
#include "trv/settings.h"

namespace netprobe {

// `start` is declared before `deadline`, so it already holds the time when this runs.
probe_clock::probe_clock() : deadline(start + std::chrono::seconds(timeout_seconds())) {}

double probe_clock::elapsed_seconds() const {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

const char* source_ip() {
  const auto& ip = trv_settings().source_ip;
  return ip && !ip->empty() ? ip->c_str() : nullptr;
}

int timeout_seconds() { return trv_settings().timeout; }

int connect_probe(trv_conn* conn, const char* host, uint16_t port, const probe_clock& clock) {
  if (trv_comms_connect(conn, source_ip(), host, port, timeout_seconds(), TRV_CONN_UNENCRYPTED, nullptr, nullptr) !=
      SUCCEED) {
    return FAIL;
  }
  trv_comms_set_deadline(conn, clock.deadline);
  return SUCCEED;
}

std::string host_or_loopback(const char* param) {
  if (param == nullptr || *param == '\0') return "127.0.0.1";
  return std::string(param).substr(0, 255);
}

bool parse_port(const char* text, uint16_t& port) { return text != nullptr && trv_parse_port(text, port); }

int fail(item_result& result, std::string message) {
  set_result_message(result, std::move(message));
  return SYSINFO_RET_FAIL;
}

double perf_seconds(const probe_clock& clock) {
  // The floor keeps a very fast probe apart from 0.0, which net_service_perf reports for a service
  // that is down.
  const double seconds = clock.elapsed_seconds();
  return seconds < 0.0001 ? 0.0001 : seconds;
}

}  // namespace netprobe
