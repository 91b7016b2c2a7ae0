// How the sender connects: the connect mode and TLS arguments from its settings.
#pragma once

#include "sender_batch.h"
#include "sender_options.h"

// Sets the connect mode and TLS arguments of `target`. FAIL (logged) when the
// settings ask for something this build cannot do.
int resolve_sender_tls(const sender_settings& settings, sender_target& target);
