// The thread of one active-check server: it refreshes the item list, runs the due
// items, sends the buffered values, and notices when the clock was set back.
#include <chrono>
#include <memory>

#include "active/active_context.h"
#include "active/persistent_queue.h"
#include "agent_platform.h"
#include "agent_run.h"
#include "trv/log.h"
#include "trv/settings.h"
#include "trv/tls.h"
#include "workers.h"

namespace {

constexpr int kRetryAfterFailure = 60;  // seconds until a failed list request is repeated

// Items are due in whole seconds: waking as a second begins, rather than one second
// after the last pass ended, keeps a pass from sliding past its second, which would
// skip a run of every item now and then. The wake comes a little after the turn of
// the second, because the seconds of the schedule come from a clock that may lag the
// precise one by a tick.
constexpr int kPastTheSecondMs = 20;

void sleep_until_next_second() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto into_second = std::chrono::duration_cast<std::chrono::milliseconds>(now) % 1000;
  trv_sleep_alertable_ms(static_cast<int>(1000 - into_second.count()) + kPastTheSecondMs);
}

}  // namespace

unsigned run_active_checks(thread_args* args) {
  const int server_number = args->role_number;
  write_log(LEVEL_INFORMATION, "%s #%d started [%s #%d]", "agent", args->thread_number, "active checks",
            server_number);

  // The thread owns its state; the start arguments are freed here.
  auto context = std::make_unique<active_check_context>();
  const auto* server = static_cast<const active_server*>(args->args);
  context->host = server->host;
  context->port = server->port;
  delete args;

  init_active_metrics(*context);
  if (trv_tls_config().connect_attr != TRV_CONN_UNENCRYPTED) trv_tls_init_child();
  const agent_settings& settings = trv_settings();

  int nextcheck = 0, nextsend = 0, nextrefresh = 0, lastcheck = 0;
  while (agent_running == 1) {
    check_log_rotation();
    const int now = now_seconds();

    if (now >= nextsend) {
      send_buffer(context->buffer, context->host.c_str(), context->port);
      nextsend = now_seconds() + 1;
    }

    if (now >= nextrefresh) {
      set_thread_activity("active checks #%d [getting list of active checks]", server_number);
      const int result = refresh_active_checks(*context);
      nextrefresh = add_seconds(now_seconds(), result == FAIL ? kRetryAfterFailure : settings.refresh_active_checks);
    }

    const int persistent_limit = settings.buffer_size / 2;
    if (now >= nextcheck && context->buffer.persistent_count < persistent_limit) {
      set_thread_activity("active checks #%d [processing active checks]", server_number);
      process_active_checks(*context);
      // The pass's values are written as one batch (the persistent buffer).
      store_pending_values(context->buffer);
      // The pass stopped early to keep persistent values from being dropped:
      // repeat it once the buffer has room again.
      if (context->buffer.persistent_count >= persistent_limit) continue;
      nextcheck = get_min_nextcheck(context->items);
      if (nextcheck == FAIL) nextcheck = now_seconds() + kRetryAfterFailure;
    } else {
      const int delta = now - lastcheck;
      if (delta < 0) {
        write_log(LEVEL_WARNING, "the system time has been pushed back, adjusting active check schedule");
        shift_schedule(*context, delta);
        nextcheck = add_seconds(nextcheck, delta);
        nextsend = add_seconds(nextsend, delta);
        nextrefresh = add_seconds(nextrefresh, delta);
      }
      set_thread_activity("active checks #%d [idle 1 sec]", server_number);
      sleep_until_next_second();
    }
    lastcheck = now;
  }

  trv_tls_teardown();
  free_active_metrics(*context);
  // An active-check thread that ends takes the whole agent with it.
  agent_running = 0;
  return 0;
}
