// The sender's usage, help and version texts, written to standard output.
#pragma once

#include <span>

void print_sender_usage();
void print_sender_help();
void print_sender_version();

// The "Example(s):" lines that end the help, with the file paths of this platform
// (platform code).
std::span<const char* const> sender_help_examples();
