// Entry of tarvos_agentd: the command line, the one-shot modes and the dispatch.
#include <cstdio>
#include <cstdlib>

#include "agent_config.h"
#include "agent_platform.h"
#include "agent_run.h"
#include "options.h"
#include "service.h"
#include "trv/common.h"
#include "trv/perf_collector.h"
#include "trv/platform.h"
#include "trv/program_arguments.h"
#include "trv/settings.h"
#include "trv/sysinfo.h"

namespace {

// Loads the configuration, evaluates one item or all of them, then releases what was set up and
// exits. The exit status is success whatever the evaluation gave, so a caller has to read the
// printed output to learn whether an item worked.
[[noreturn]] void run_print_or_test(const run_request& request) {
  load_config(request, CONFIG_FILE_OPTIONAL, false);
  init_perf_collector(false);
  load_perf_counters();
  load_user_parameters();
  load_aliases();
  // Stays after the three loads above, which turn configuration lines into counters, user
  // parameters and aliases.
  free_config_lines();

  if (request.mode == MODE_TEST) {
    print_item(test_item_key.c_str());
  } else {
    print_all_items();
  }

  close_perf_collector();
  free_metric_registry();
  free_aliases();
  release_item_services_for_thread();
  exit(EXIT_SUCCESS);
}

// -i, -d, -s or -x: SUCCEED or FAIL, the outcome already printed.
int perform_service_action(const run_request& request) {
  switch (request.mode) {
    case MODE_INSTALL: return install_service((request.flags & RUN_FLAG_MULTIPLE) != 0);
    case MODE_UNINSTALL: return uninstall_service();
    case MODE_START: return start_service();
    // Stands for MODE_STOP: main sends only the four service modes here.
    default: return stop_service();
  }
}

// With RUN_FLAG_MULTIPLE the service names are derived from the configured host name, so the
// configuration file becomes required and the names are set before the action runs. Without the
// flag the file is optional and the names are left alone.
[[noreturn]] void run_service_action(const run_request& request) {
  load_config(request, (request.flags & RUN_FLAG_MULTIPLE) ? CONFIG_FILE_REQUIRED : CONFIG_FILE_OPTIONAL,
              (request.flags & RUN_FLAG_MULTIPLE) != 0);
  if (request.flags & RUN_FLAG_MULTIPLE) set_service_names_for_host(trv_settings().hostname.value_or(""));
  free_config_lines();
  const int status = perform_service_action(request);
  free_metric_registry();
  exit(status == SUCCEED ? EXIT_SUCCESS : EXIT_FAILURE);
}

[[noreturn]] void run_agent(const run_request& request) {
  load_config(request, CONFIG_FILE_REQUIRED, true);
  load_user_parameters();
  load_aliases();
  run_as_service_or_foreground(request);
  // The service has stopped (its stop may still be ending the process) or never started.
  end_agent_process(EXIT_SUCCESS);
}

}  // namespace

int main(int system_argc, char** system_argv) {
  trv_ignore_broken_pipe();
  // UTF-8 on every platform: option values (file names, keys) are used as UTF-8.
  program_arguments arguments(system_argc, system_argv);
  const int argc = arguments.count();
  char** argv = arguments.values();
  set_process_error_mode();
  trv_set_program_name(argv[0]);
  program_role = PROGRAM_ROLE_AGENT;

  run_request request;
  // Options are read before the registry is built, so a bad command line exits without that work.
  if (read_options(argc, argv, request) != SUCCEED) exit(EXIT_FAILURE);

  resolve_optional_functions();
  build_metric_registry();

  switch (request.mode) {
    case MODE_USAGE:
      print_usage();
      exit(EXIT_FAILURE);
    case MODE_VERSION:
      print_version();
      exit(EXIT_SUCCESS);
    case MODE_HELP:
      print_help();
      exit(EXIT_SUCCESS);
    case MODE_PRINT:
    case MODE_TEST:
      // No break is needed here or in the cases below, because the called functions are
      // [[noreturn]]. They leave through exit(), which does not destroy main's locals, so
      // `arguments` is still there while they run.
      run_print_or_test(request);
    case MODE_INSTALL:
    case MODE_UNINSTALL:
    case MODE_START:
    case MODE_STOP:
      run_service_action(request);
    default:
      run_agent(request);
  }
}
