// The exchanges behind the TCP and UDP service items. Each reports the outcome in
// `value` (1 up, 0 down) and gives up at the probe's deadline.
#pragma once

#include <cstdint>

#include "netprobe/probe_common.h"

namespace netprobe {

// What a line of a greeting means.
constexpr int LINE_SUCCEED = 0;
constexpr int LINE_FAIL = -1;
constexpr int LINE_SKIP = 1;
using line_validator = int (*)(const char* line);

// Connects, sends `request` (when given), reads lines until `validator` decides
// (when given) and sends `on_success` after a success. Always SUCCEED.
int tcp_expect(const char* host, uint16_t port, const probe_clock& clock, const char* request,
               line_validator validator, const char* on_success, int& value);

int check_ssh(const char* host, uint16_t port, const probe_clock& clock, int& value);
int check_telnet(const char* host, uint16_t port, const probe_clock& clock, int& value);
int check_ntp(const char* host, uint16_t port, const probe_clock& clock, int& value);

}  // namespace netprobe
