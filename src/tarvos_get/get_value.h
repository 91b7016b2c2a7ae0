// One passive check by hand: send the key to the agent, print what comes back.
#pragma once

#include <cstdint>
#include <string>

#include "get_options.h"

// The connection time-out, in seconds; not configurable.
constexpr int GET_TIMEOUT_SEC = 60;

// Connects with the given TRV_CONN_* mode, sends the key and prints the reply on
// standard output. SUCCEED when a reply was printed (a "not supported" reply too).
int get_value(const get_settings& settings, int tls_connect);

// The line printed for a reply payload of `length` bytes (zero-terminated at
// data[length]), without its newline.
std::string reply_line(const char* data, uint64_t length);
