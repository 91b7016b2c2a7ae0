/*
 * Writes one-line messages to standard error, each starting with the program name and the calling
 * thread's id. The name is shared state without a lock, so setting it must not overlap with a
 * thread that prints.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trv/common.h"
#include "trv/platform.h"

namespace {
std::string g_program_name = "tarvos";
}

void trv_set_program_name(const char* argv0) {
  if (argv0 == nullptr) return;
  const char* name = argv0;
  // Each separator moves the start past itself: "/opt/bin/agent" ends as "agent", and a path
  // ending in a separator gives an empty name.
  for (const char* p = argv0; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  g_program_name = name;
}

const char* trv_program_name() { return g_program_name.c_str(); }

void trv_print_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // One write per line, so that lines of concurrent threads do not mix.
  std::string line = trv_format("%s [%li]: ", g_program_name.c_str(), trv_thread_id());
  line += trv_vformat(format, args);
  line += '\n';
  va_end(args);
  fputs(line.c_str(), stderr);
  fflush(stderr);
}

void trv_this_should_never_happen(const char* file, int line) {
  trv_print_error("ERROR [file:%s,line:%d] Something impossible has just happened.", file, line);
}

// exit() still runs atexit handlers and static destructors, unlike abort().
void trv_impossible_exit(const char* file, int line) {
  trv_this_should_never_happen(file, line);
  exit(EXIT_FAILURE);
}
