// The interface tables of Windows through the IP helper (Windows code only).
#pragma once

#include <memory>

#include "trv/net_if_items.h"

// Interface rows come from GetIfEntry2 when `allow_if_entry2` is true and the system
// has it, else from GetIfEntry with 32-bit counters. The items use a source that
// allows GetIfEntry2; tests make both kinds to compare them.
std::unique_ptr<net_if_source> make_ip_helper_source(bool allow_if_entry2);
