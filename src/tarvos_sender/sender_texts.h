// The sender's usage, help and version texts, written to standard output.
#pragma once

void print_sender_usage();
void print_sender_help();
void print_sender_version();
