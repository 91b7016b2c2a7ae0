// Processes seen from the command execution tests.
#pragma once

#include <filesystem>

// The folder of the running test program (the helper program is built beside it).
std::filesystem::path test_program_folder();

// The file name of a program on this platform ("name" or "name.exe").
std::filesystem::path program_file(const char* name);

// True while the process exists and has not ended.
bool process_running(long pid);

// Ends a process the test started (clean-up of detached commands).
void end_process(long pid);

