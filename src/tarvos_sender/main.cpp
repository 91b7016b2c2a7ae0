// Entry of tarvos_sender: send one value from the command line, or many from a file
// or standard input, to the server's trapper. Exit status 0 when everything was
// accepted, 2 when the server reported failed values, 1 on any failure.
#include <cstdio>
#include <cstdlib>

#include "sender_batch.h"
#include "sender_config.h"
#include "sender_input.h"
#include "sender_options.h"
#include "sender_texts.h"
#include "sender_tls.h"
#include "trv/common.h"
#include "trv/log.h"
#include "trv/platform.h"
#include "trv/program_arguments.h"
#include "trv/tls.h"

namespace {

// Sends one value from the options as a batch of one, so it takes the same path as file input.
// Host, key and value are checked in that order, and the first one missing ends the run before any
// connection is made. An empty string still passes, because only an absent option counts as
// missing.
int send_single_value(const sender_settings& settings, const sender_target& target, sender_counts& counts) {
  if (!settings.host) {
    write_log(LEVEL_WARNING, "'Hostname' parameter required");
    return FAIL;
  }
  if (!settings.key) {
    write_log(LEVEL_WARNING, "Key required");
    return FAIL;
  }
  if (!settings.value) {
    write_log(LEVEL_WARNING, "Key value required");
    return FAIL;
  }
  sender_batch batch;
  batch_start(batch);
  // The flag is false, so the clock argument of 0 is ignored and no "clock" is written for the
  // value.
  batch_add(batch, settings.host->c_str(), settings.key->c_str(), settings.value->c_str(), false, 0);
  counts.values = 1;
  counts.lines = 1;
  return batch_send(batch, target);
}

int run_sender(sender_settings& settings, sender_counts& counts) {
  if (!settings.server) {
    write_log(LEVEL_CRITICAL, "'ServerActive' parameter required");
    return FAIL;
  }
  // Port 0 stands for "not given" and must be replaced before the range check, or a run without a
  // port would be refused. For example, 0 becomes 10051 and passes, while 80 is rejected. The
  // upper limit needs no test, since a uint16_t cannot exceed 65535.
  if (settings.port == 0) settings.port = SENDER_DEFAULT_PORT;
  if (settings.port < SENDER_MIN_PORT) {
    write_log(LEVEL_CRITICAL, "Incorrect port number [%d]. Allowed [%d:%d]", settings.port, SENDER_MIN_PORT,
              SENDER_MAX_PORT);
    return FAIL;
  }

  sender_target target;
  resolve_sender_tls(settings, target);
  target.server = *settings.server;
  target.port = settings.port;
  // The target borrows this text from the settings, so the settings must outlive the target and
  // stay unchanged while batches are sent.
  target.source_ip = settings.source_ip ? settings.source_ip->c_str() : nullptr;
  target.with_timestamps = settings.with_timestamps;

  if (settings.input_file) return send_input_file(settings, target, counts);
  return send_single_value(settings, target, counts);
}

}  // namespace

int main(int system_argc, char** system_argv) {
  trv_ignore_broken_pipe();
  // UTF-8 on every platform: option values (file names, keys) are used as UTF-8.
  program_arguments arguments(system_argc, system_argv);
  const int argc = arguments.count();
  char** argv = arguments.values();
  trv_set_program_name(argc > 0 ? argv[0] : "tarvos_sender");
  program_role = PROGRAM_ROLE_SENDER;

  sender_settings settings;
  sender_command command = sender_command::send;
  if (read_sender_options(argc, argv, settings, command) != SUCCEED) return EXIT_FAILURE;

  switch (command) {
    case sender_command::usage:
      print_sender_usage();
      return EXIT_FAILURE;
    case sender_command::help:
      print_sender_help();
      return EXIT_SUCCESS;
    case sender_command::version:
      print_sender_version();
      return EXIT_SUCCESS;
    case sender_command::send:
      break;
  }

  // This has to come before run_sender, which checks for a server and a port that may come from
  // the configuration file alone.
  if (settings.config_file && apply_sender_config(settings) != SUCCEED) return EXIT_FAILURE;

  // No log file: messages go to standard error at the chosen verbosity.
  open_log(LOGTO_UNDEFINED, settings.verbosity, nullptr, 0);

  sender_counts counts;
  const int status = run_sender(settings, counts);
  trv_tls_teardown();

  if (status == FAIL) {
    printf("Sending failed.%s\n", settings.verbosity == LEVEL_DEBUG ? "" : " Use option -vv for more detailed output.");
  } else {
    // The "sent" figure counts values put into batches, including those the server reported as
    // failed. One refused value prints "sent: 1; skipped: 0; total: 1" and the exit status is 2.
    printf("sent: %d; skipped: %d; total: %d\n", counts.values, counts.lines - counts.values, counts.lines);
  }
  fflush(stdout);
  close_log();

  if (status == FAIL) return EXIT_FAILURE;
  return status == SENDER_PARTLY_FAILED ? SENDER_PARTLY_FAILED : EXIT_SUCCESS;
}
