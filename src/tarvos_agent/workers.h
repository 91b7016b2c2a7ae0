// The entries of the agent's worker threads.
#pragma once

#include "trv/threads.h"

unsigned run_collector(thread_args* args);
unsigned run_listener(thread_args* args);
unsigned run_active_checks(thread_args* args);
