// The agent's command line: run modes, option checks, usage, help and version texts.
#pragma once

#include <string>

constexpr int MODE_RUN = 0;
constexpr int MODE_PRINT = 1;
constexpr int MODE_TEST = 2;
constexpr int MODE_USAGE = 3;
constexpr int MODE_VERSION = 4;
constexpr int MODE_HELP = 5;
constexpr int MODE_INSTALL = 6;
constexpr int MODE_UNINSTALL = 7;
constexpr int MODE_START = 8;
constexpr int MODE_STOP = 9;

constexpr int RUN_FLAG_MULTIPLE = 1;
constexpr int RUN_FLAG_FOREGROUND = 2;

struct run_request {
  int mode = MODE_RUN;
  int flags = 0;
};

inline bool is_service_action(int mode) { return mode >= MODE_INSTALL && mode <= MODE_STOP; }

// Filled by read_options.
extern std::string config_file;
extern std::string test_item_key;

int read_options(int argc, char** argv, run_request& request);

void print_usage();
void print_help();
void print_version();
