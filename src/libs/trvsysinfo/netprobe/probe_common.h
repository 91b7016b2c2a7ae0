// Pieces every network probe shares: the time bound, the agent's source address,
// parameter checks and the failure result.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "trv/comms.h"
#include "trv/sysinfo.h"

namespace netprobe {

using clock_type = std::chrono::steady_clock;

// When a probe began and when it must be given up: Timeout seconds later.
struct probe_clock {
  clock_type::time_point start = clock_type::now();
  clock_type::time_point deadline;

  probe_clock();
  double elapsed_seconds() const;
};

// The agent's SourceIP, or nullptr when it has none.
const char* source_ip();
int timeout_seconds();

// Connects without encryption within the probe's time and bounds the rest of the
// exchange by its deadline.
int connect_probe(trv_conn* conn, const char* host, uint16_t port, const probe_clock& clock);

// An absent or empty host means 127.0.0.1; at most 255 characters are used.
std::string host_or_loopback(const char* param);
// A port written with decimal digits only, 0 to 65535.
bool parse_port(const char* text, uint16_t& port);

int fail(item_result& result, std::string message);
// A perf value: the seconds a working probe took, never below 0.0001.
double perf_seconds(const probe_clock& clock);

}  // namespace netprobe
