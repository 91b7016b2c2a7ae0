// The TLS layer installs its operations here; the connection layer calls them at
// connect, accept, read, write and the end of a connection.
#include <atomic>

#include "trv/comms.h"

namespace {

std::atomic<const trv_tls_ops*> installed_ops{nullptr};

}  // namespace

void trv_comms_set_tls_ops(const trv_tls_ops* ops) { installed_ops.store(ops); }

const trv_tls_ops* trv_comms_tls_ops() { return installed_ops.load(); }
