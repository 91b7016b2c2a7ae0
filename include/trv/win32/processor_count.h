// The number of logical processors (Windows code only).
#pragma once

#include <windows.h>

// Every processor group counted: a system with more than 64 logical processors has
// several groups, and the system information of a process tells only its own group.
int logical_processor_count();

// The rule behind it, over the two system answers: the count of all groups from
// GetActiveProcessorCount where the system has that function (Windows 7 on), else
// the count of the system information.
using active_processor_count_function = DWORD(WINAPI*)(WORD group);
int choose_processor_count(active_processor_count_function active_count, DWORD system_info_count);
