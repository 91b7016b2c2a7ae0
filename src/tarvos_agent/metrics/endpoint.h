// The metrics endpoint: HTTP/1.1 on the MetricsListen addresses, GET and HEAD of
// /metrics, served by one thread that waits on all connections at once and an
// evaluation thread behind it.
#pragma once

#include "trv/threads.h"

// Whether MetricsListen names any address.
bool metrics_endpoint_enabled();

// Opens the listening sockets before the workers start; FAIL with the reason logged.
int open_metrics_endpoint();

// Closes them (when the thread did not run).
void close_metrics_endpoint();

// Wakes the endpoint's wait at once (by connecting to it), so that a stopping agent
// does not wait for the wait to end.
void wake_metrics_endpoint();

// The endpoint's thread.
unsigned run_metrics_endpoint(thread_args* args);
