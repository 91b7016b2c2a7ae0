// Settings taken from the agent's configuration file (-c).
#pragma once

#include <cstdint>
#include <string>

#include "sender_options.h"

// Reads the file named by -c and fills the settings the command line left empty.
// An unreadable file or a bad configuration ends the process with status 1
// (through the configuration reader); a bad "ServerActive" address gives FAIL.
int apply_sender_config(sender_settings& settings);
// The same, but a file that cannot be read or holds a bad line gives FAIL (its
// message printed) instead of ending the process.
int try_apply_sender_config(sender_settings& settings);

// Splits the first address of a "ServerActive" value: "host", "host:port",
// "[IPv6]", "[IPv6]:port" or a bare IPv6 address. Port 0 when none is written.
bool split_server_address(const std::string& address, std::string& host, uint16_t& port);
