// The get program's usage, help and version texts, written to standard output.
#pragma once

#include <span>

void print_get_usage();
void print_get_help();
void print_get_version();

// The "Example(s):" lines that end the help, with the file paths of this platform
// (platform code).
std::span<const char* const> get_help_examples();
