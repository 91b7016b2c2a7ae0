#include "agent_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "active/persistent_queue.h"
#include "agent_platform.h"
#include "agent_config.h"
#include "stop_signals.h"
#include "trv/comms.h"
#include "trv/common.h"
#include "trv/log.h"
#include "trv/perf_collector.h"
#include "trv/settings.h"
#include "trv/stop_request.h"
#include "trv/sysinfo.h"
#include "trv/threads.h"
#include "metrics/endpoint.h"
#include "workers.h"
#include "trv/version.h"

std::atomic<int> agent_running{1};

namespace {

// The most handles one system wait accepts.
constexpr int kMaxWorkerThreads = 64;

// A step under way (an upload, a list request, a passive request) has this long to
// end well before the blocked waits are woken.
constexpr int kStepGraceMs = 1000;
// Then every worker has this long to end. The waits a worker may be in watch the stop
// request, so only a system call that never returns (a hung WMI provider) reaches it.
constexpr int kWorkerEndBoundMs = 10000;
// How often the stop reports its progress while it waits for the workers.
constexpr int kProgressIntervalMs = 1000;

// Shared by the listener threads, each of which works on its own copy.
trv_conn g_listen_conn;
bool g_listening = false;

// The worker handles. Never destroyed, and never shrunk once the workers are started:
// the main thread may still be polling this list when another thread ends the process,
// and the exit handlers must not free it under that poll (the stop empties each slot).
std::vector<trv_thread>& g_threads = *new std::vector<trv_thread>();

// The stop may begin on two threads at once (a stop request and a worker that
// ended, or a console event and the service stop at system shutdown): the first
// frees everything, a later caller waits for it and then finds nothing to do.
std::mutex g_stop_mutex;
bool g_resources_freed = false;
// Set by the first thread that ends the process. exit() run by two threads at once
// would run the static destructors twice, one set while the other frees them.
std::atomic<bool> g_process_ending{false};

void (*g_stop_progress_report)() = nullptr;
void (*g_process_end_report)(int status) = nullptr;

// A second caller waits for the end the first one is making.
[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void on_stop_signal() {
  agent_running = 0;
  write_log(LEVEL_INFORMATION, "Got signal. Exiting ...");
  trv_on_exit();
}

// The end itself, for the one thread that passed the guard: the last report (a service
// tells the service manager that it stopped), then the exit handlers, unless workers
// are still running, which could use what those handlers free.
[[noreturn]] void end_process(int status, bool workers_ended) {
  if (g_process_end_report != nullptr) g_process_end_report(status);
  if (!workers_ended) _Exit(status);
  exit(status);
}

// Waits up to `limit_ms` for every worker to end, reporting progress at intervals;
// true when all have ended.
bool wait_for_workers(int limit_ms) {
  for (int waited = 0;;) {
    const int slice = std::min(kProgressIntervalMs, limit_ms - waited);
    if (trv_wait_for_all_threads(g_threads.data(), static_cast<int>(g_threads.size()), slice)) return true;
    waited += slice;
    if (waited >= limit_ms) return false;
    if (g_stop_progress_report != nullptr) g_stop_progress_report();
  }
}

// The persistent buffer is the agent's own for the whole run: a file that cannot be
// used as one ends the start, and the file stays as it was.
void open_persistent_buffer_or_end(std::unique_lock<std::mutex>& starting) {
  const agent_settings& settings = trv_settings();
  const std::string& path = *settings.persistent_buffer_file;
  std::string error;
  if (open_persistent_buffer(path, error) != SUCCEED) {
    write_log(LEVEL_CRITICAL, "cannot use persistent buffer file \"%s\": %s", path.c_str(), error.c_str());
    starting.unlock();
    end_agent_process(EXIT_FAILURE);
  }
  write_log(LEVEL_INFORMATION, "using persistent buffer file: %s", path.c_str());
  expire_persistent_values(*trv_persistent_store(), "");
}

}  // namespace

const char* thread_role_name(unsigned char role) {
  switch (role) {
    case TRV_THREAD_COLLECTOR: return "collector";
    case TRV_THREAD_LISTENER: return "listener";
    case TRV_THREAD_ACTIVE_CHECKS: return "active checks";
    case TRV_THREAD_METRICS: return "metrics endpoint";
    default: return "unknown";
  }
}

int thread_role_by_number(int thread_number, unsigned char* role, int* role_number) {
  const agent_settings& settings = trv_settings();
  const int listeners = settings.start_agents;
  const int active = static_cast<int>(settings.active_servers.size());

  if (thread_number < 1) return FAIL;
  if (thread_number == 1) {
    *role = TRV_THREAD_COLLECTOR;
    *role_number = 1;
  } else if (thread_number <= 1 + listeners) {
    *role = TRV_THREAD_LISTENER;
    *role_number = thread_number - 1;
  } else if (thread_number <= 1 + listeners + active) {
    *role = TRV_THREAD_ACTIVE_CHECKS;
    *role_number = thread_number - 1 - listeners;
  } else if (thread_number == 2 + listeners + active && metrics_endpoint_enabled()) {
    *role = TRV_THREAD_METRICS;
    *role_number = 1;
  } else {
    return FAIL;
  }
  return SUCCEED;
}

void agent_run(const run_request& request) {
  // The service manager may ask for the stop as soon as the service reports that it
  // runs: that stop waits here until the workers exist, so that it finds them.
  std::unique_lock<std::mutex> starting(g_stop_mutex);
  if (g_resources_freed) {
    starting.unlock();
    trv_on_exit();
  }

  agent_settings& settings = trv_settings();
  const std::string hostname = settings.hostname.value_or("");

  if (request.flags & RUN_FLAG_FOREGROUND) {
    printf("Starting Tarvos Agent [%s]. Tarvos %s (revision %s).\nPress Ctrl+C to exit.\n\n", hostname.c_str(),
           TRV_VERSION, TRV_REVISION);
    fflush(stdout);
  }

  open_log(settings.log_type, settings.debug_level, settings.log_file ? settings.log_file->c_str() : nullptr,
           settings.log_file_size);

  write_log(LEVEL_INFORMATION, "Starting Tarvos Agent [%s]. Tarvos %s (revision %s).", hostname.c_str(), TRV_VERSION,
            TRV_REVISION);
  write_log(LEVEL_INFORMATION, "**** Enabled features ****");
  write_log(LEVEL_INFORMATION, "IPv6 support:          YES");
  write_log(LEVEL_INFORMATION, "TLS support:           YES");
  write_log(LEVEL_INFORMATION, "**************************");
  write_log(LEVEL_INFORMATION, "using configuration file: %s", config_file.c_str());

  if (settings.enable_persistent_buffer == 1) open_persistent_buffer_or_end(starting);

  if (settings.start_agents != 0) {
    if (trv_tcp_listen(&g_listen_conn, settings.listen_ip ? settings.listen_ip->c_str() : nullptr,
                       static_cast<uint16_t>(settings.listen_port)) != SUCCEED) {
      write_log(LEVEL_CRITICAL, "listener failed: %s", trv_comms_error());
      starting.unlock();
      end_agent_process(EXIT_FAILURE);
    }
    g_listening = true;
  }
  if (metrics_endpoint_enabled() && open_metrics_endpoint() != SUCCEED) {
    starting.unlock();
    end_agent_process(EXIT_FAILURE);
  }

  init_collector_data();
  init_perf_collector(true);
  load_perf_counters();
  free_config_lines();

  const int thread_count = 1 + settings.start_agents + static_cast<int>(settings.active_servers.size()) +
                           (metrics_endpoint_enabled() ? 1 : 0);
  if (thread_count > kMaxWorkerThreads) {
    write_log(LEVEL_CRITICAL,
              "Too many agent threads. Please reduce the StartAgents configuration parameter or the number of "
              "active servers in ServerActive configuration parameter.");
    starting.unlock();
    end_agent_process(EXIT_FAILURE);
  }

  hold_stop_signals();
  g_threads.assign(static_cast<size_t>(thread_count), nullptr);
  write_log(LEVEL_INFORMATION, "agent #0 started [main process]");

  for (int n = 1; n <= thread_count; ++n) {
    auto* args = new thread_args;
    if (thread_role_by_number(n, &args->thread_role, &args->role_number) != SUCCEED) TRV_IMPOSSIBLE_EXIT();
    args->thread_number = n;

    thread_entry entry = nullptr;
    switch (args->thread_role) {
      case TRV_THREAD_COLLECTOR:
        entry = run_collector;
        break;
      case TRV_THREAD_LISTENER:
        args->args = &g_listen_conn;
        entry = run_listener;
        break;
      case TRV_THREAD_METRICS:
        entry = run_metrics_endpoint;
        break;
      default:
        args->args = &settings.active_servers[static_cast<size_t>(args->role_number - 1)];
        entry = run_active_checks;
        break;
    }
    g_threads[static_cast<size_t>(n - 1)] = trv_start_thread(entry, args);
    if (g_threads[static_cast<size_t>(n - 1)] == nullptr) delete args;
  }

  starting.unlock();
  install_stop_signal_handler(on_stop_signal);

  const int ended = trv_wait_for_any_thread(g_threads.data(), thread_count);
  if (agent_running == 1) {
    write_log(LEVEL_CRITICAL, "One thread has terminated unexpectedly (code:%lu). Exiting ...",
              static_cast<unsigned long>(static_cast<uint32_t>(ended)));
    TRV_THIS_SHOULD_NEVER_HAPPEN;
    agent_running = 0;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } else {
    // The stop path that set the flag ends the process itself; its end may take longer
    // than this wait (a slow exit under a loaded machine), which is no fault.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (g_process_ending) wait_for_the_end();
    TRV_THIS_SHOULD_NEVER_HAPPEN;
  }
  trv_on_exit();
}

bool free_agent_resources() {
  std::lock_guard<std::mutex> lock(g_stop_mutex);
  if (g_resources_freed) return true;
  g_resources_freed = true;

  bool workers_ended = true;
  if (!g_threads.empty()) {
    // Listeners wait in accept without limit: closing the sockets wakes them.
    // Workers sleeping between two steps are woken too.
    if (g_listening) trv_tcp_shutdown_listeners(&g_listen_conn);
    for (trv_thread thread : g_threads) trv_queue_end_request(thread);
    if (metrics_endpoint_enabled()) wake_metrics_endpoint();
    // A step under way has a moment to end well, so that values already taken are
    // not lost to the stop.
    workers_ended = wait_for_workers(kStepGraceMs);
  }
  // Workers still blocked in a connect, a transfer, a command or a long log read are
  // woken now instead of sitting out their time-outs.
  trv_request_stop();
  if (!workers_ended) workers_ended = wait_for_workers(kWorkerEndBoundMs);

  // The main thread may still be in its wait over this list: empty each slot first.
  int left_running = 0;
  for (trv_thread& slot : g_threads) {
    trv_thread thread = slot;
    slot = nullptr;
    // A worker that has not ended keeps its handle: it is left to the end of the process.
    if (workers_ended || trv_wait_for_all_threads(&thread, 1, 0)) {
      trv_join_thread(thread);
    } else {
      ++left_running;
    }
  }
  if (g_listening) {
    trv_tcp_unlisten(&g_listen_conn);
    g_listening = false;
  }

  if (left_running == 0) {
    free_metric_registry();
    free_aliases();
    release_collector_data();
    close_perf_collector();
    release_item_services_for_thread();
    close_persistent_buffer();
  } else {
    // Whatever those workers hold stays as it is: the process ends around them.
    write_log(LEVEL_WARNING, "%d agent thread(s) did not end within %d seconds of the stop request", left_running,
              kWorkerEndBoundMs / 1000);
  }

  write_log(LEVEL_INFORMATION, "Tarvos Agent stopped. Tarvos %s (revision %s).", TRV_VERSION, TRV_REVISION);
  if (left_running == 0) close_log();
  return left_running == 0;
}

void trv_on_exit() {
  if (g_process_ending.exchange(true)) wait_for_the_end();
  write_log(LEVEL_DEBUG, "trv_on_exit() called");
  const bool workers_ended = free_agent_resources();
  end_process(EXIT_SUCCESS, workers_ended);
}

void end_agent_process(int status) {
  if (g_process_ending.exchange(true)) wait_for_the_end();
  end_process(status, true);
}

void set_stop_progress_report(void (*report)()) { g_stop_progress_report = report; }

void set_process_end_report(void (*report)(int status)) { g_process_end_report = report; }
