// Entry of tarvos_get: read the command line, ask the agent for one key, print the
// value. Exit status 0 when a reply was printed, 1 otherwise.
#include <cstdio>
#include <cstdlib>

#include "get_options.h"
#include "get_texts.h"
#include "get_tls.h"
#include "get_value.h"
#include "trv/common.h"
#include "trv/comms.h"
#include "trv/platform.h"
#include "trv/program_arguments.h"
#include "trv/tls.h"

int main(int system_argc, char** system_argv) {
  trv_ignore_broken_pipe();
  // UTF-8 on every platform: option values (file names, keys) are used as UTF-8.
  program_arguments arguments(system_argc, system_argv);
  const int argc = arguments.count();
  char** argv = arguments.values();
  trv_set_program_name(argc > 0 ? argv[0] : "tarvos_get");
  program_role = PROGRAM_ROLE_GET;

  get_settings settings;
  get_command command = get_command::query;
  if (read_get_options(argc, argv, settings, command) != SUCCEED) return EXIT_FAILURE;

  switch (command) {
    case get_command::usage:
      print_get_usage();
      return EXIT_FAILURE;
    case get_command::help:
      print_get_help();
      return EXIT_SUCCESS;
    case get_command::version:
      print_get_version();
      return EXIT_SUCCESS;
    case get_command::query:
      break;
  }

  int tls_connect = TRV_CONN_UNENCRYPTED;
  resolve_tls_connect(settings, &tls_connect);

  const int status = get_value(settings, tls_connect);
  trv_tls_teardown();
  fflush(stdout);
  return status == SUCCEED ? EXIT_SUCCESS : EXIT_FAILURE;
}
