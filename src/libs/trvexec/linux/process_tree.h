// The processes below one process, read from /proc, and the ending of all of them.
#pragma once

#include <sys/types.h>

#include <vector>

// The live (not yet ended) processes whose chain of parents leads to `root`, found
// in one pass over /proc.
std::vector<pid_t> live_descendants(pid_t root);

// Kills every live process below `root` with SIGKILL, looking again after each pass
// (a process may start another while the pass runs) until a pass finds none, at
// most `max_passes` times. True when the last pass found none.
bool kill_descendants(pid_t root, int max_passes);
