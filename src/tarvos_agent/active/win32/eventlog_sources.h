// The Windows event log sources: the classic functions and the newer channel
// functions, whose library is loaded on first use (nothing when it cannot be).
#pragma once

#include <memory>

#include "active/eventlog_source.h"

std::unique_ptr<classic_eventlog_source> make_classic_eventlog_source();
std::unique_ptr<eventlog6_source> make_eventlog6_source();
