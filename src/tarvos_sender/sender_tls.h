// How the sender connects: the connect mode and TLS arguments from its settings.
#pragma once

#include "sender_batch.h"
#include "sender_options.h"

// Sets the connect mode and TLS arguments of `target`. The TLS settings are looked
// at only when one of them was given: they are validated (a bad combination ends
// the program with status 1 and its message) and, for a TLS connect mode, the
// certificates and keys they name are loaded for this thread.
void resolve_sender_tls(const sender_settings& settings, sender_target& target);
