// A command for the command execution tests. Modes:
//   write <bytes>                     writes that many bytes of output
//   sleep <seconds> <pid file>        records its process id, then sleeps
//   background <seconds> <pid file> [<pid file 2>]
//                                     starts "sleep <seconds> <pid file>" in the
//                                     background, then ends at once or, given a
//                                     second file, sleeps as well
//   escape <seconds> <pid file> [<pid file 2>]
//                                     the same with a child that leaves the command's
//                                     process group (Linux) or job (Windows); waits
//                                     until the child has recorded its id
//   fail                              writes to output and error, ends with status 7
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "helper_process.h"

namespace {

// Written to a side file and renamed, so that a reader never sees half an id.
void record_process_id(const char* file) {
  const std::string partial = std::string(file) + ".part";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << current_process_id() << "\n";
  }
  std::filesystem::rename(partial, file);
}

void sleep_seconds(const char* seconds) { std::this_thread::sleep_for(std::chrono::seconds(atoi(seconds))); }

int write_output(long bytes) {
  std::string line(99, 'x');
  line += '\n';
  for (long left = bytes; left > 0; left -= static_cast<long>(line.size())) {
    const size_t size = left < static_cast<long>(line.size()) ? static_cast<size_t>(left) : line.size();
    if (fwrite(line.data(), 1, size, stdout) != size) return 1;
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  use_binary_output();
  if (mode == "write" && argc == 3) return write_output(atol(argv[2]));
  if (mode == "sleep" && argc == 4) {
    record_process_id(argv[3]);
    sleep_seconds(argv[2]);
    return 0;
  }
  if ((mode == "background" || mode == "escape") && (argc == 4 || argc == 5)) {
    if (!start_background_copy(argv[0], {"sleep", argv[2], argv[3]}, mode == "escape")) return 2;
    // The escaping child is waited for until it has recorded itself, so that the
    // test always has its id (bounded: 10 s).
    for (int i = 0; mode == "escape" && i < 200 && !std::filesystem::exists(argv[3]); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (argc == 5) {
      record_process_id(argv[4]);
      sleep_seconds(argv[2]);
    }
    return 0;
  }
  if (mode == "fail") {
    fputs("to output\n", stdout);
    fflush(stdout);
    fputs("to error\n", stderr);
    return 7;
  }
  fputs("usage: exec_test_helper write|sleep|background|escape|fail ...\n", stderr);
  return 2;
}
