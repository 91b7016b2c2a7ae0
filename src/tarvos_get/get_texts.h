// The get program's usage, help and version texts, written to standard output.
#pragma once

void print_get_usage();
void print_get_help();
void print_get_version();
