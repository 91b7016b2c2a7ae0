// How the system reports a process that a processor fault ended.
#pragma once

// True when `status` (as a death test sees it) is the end of a process by an invalid
// memory access or a stack overflow.
bool ended_by_memory_fault(int status);
