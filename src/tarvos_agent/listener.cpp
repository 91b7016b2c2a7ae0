// Listener threads: one passive check per accepted connection.
#include <chrono>
#include <cstring>
#include <string>

#include "agent_run.h"
#include "trv/comms.h"
#include "trv/common.h"
#include "trv/log.h"
#include "trv/perf_collector.h"
#include "trv/regexp.h"
#include "trv/settings.h"
#include "trv/sysinfo.h"
#include "trv/tls.h"
#include "workers.h"

namespace {

constexpr char kNotSupported[] = "TRV_NOTSUPPORTED";

// Receives one key, evaluates it and sends the one framed reply.
void serve_passive_request(trv_conn& conn, std::string& reply) {
  // The accept gave the connection the Timeout setting already: 0 keeps it, which
  // spares setting the same socket options again for the receive and the reply.
  const int timeout = 0;
  int status = FAIL;

  // Timeout bounds the whole request and, after the evaluation, the whole reply: a
  // peer that sends or takes one byte at a time does not hold the listener longer.
  const auto whole_exchange = std::chrono::seconds(trv_settings().timeout);
  trv_comms_set_deadline(&conn, std::chrono::steady_clock::now() + whole_exchange);
  const int received = trv_comms_receive(&conn, 0, timeout);
  trv_comms_set_deadline(&conn, {});

  if (received != FAIL) {
    std::string key(conn.data, static_cast<size_t>(conn.received_len));
    key.resize(strlen(key.c_str()));  // the key ends at the first zero byte, as text does
    trv_rtrim(key, "\r\n");
    write_log(LEVEL_DEBUG, "Requested [%s]", key.c_str());

    item_result result;
    const int evaluated = evaluate_item(key.c_str(), EVAL_WITH_ALIAS, result);
    trv_comms_set_deadline(&conn, std::chrono::steady_clock::now() + whole_exchange);
    if (evaluated == SUCCEED) {
      if (const std::string* text = result_as_text(result)) {
        write_log(LEVEL_DEBUG, "Sending back [%s]", text->c_str());
        status = trv_comms_send(&conn, text->data(), text->size(), TRV_SEND_FRAMED, timeout);
      } else {
        status = SUCCEED;  // no value of any kind: nothing to send
      }
    } else if (const std::string* message = result_message(result)) {
      write_log(LEVEL_DEBUG, "Sending back [%s: %s]", kNotSupported, message->c_str());
      // "TRV_NOTSUPPORTED", a zero byte, then the reason.
      reply.assign(kNotSupported, sizeof(kNotSupported));
      reply += *message;
      status = trv_comms_send(&conn, reply.data(), reply.size(), TRV_SEND_FRAMED, timeout);
    } else {
      write_log(LEVEL_DEBUG, "Sending back [%s]", kNotSupported);
      status = trv_comms_send(&conn, kNotSupported, sizeof(kNotSupported) - 1, TRV_SEND_FRAMED, timeout);
    }
  }

  trv_comms_set_deadline(&conn, {});
  if (status == FAIL) write_log(LEVEL_DEBUG, "Process listener error: %s", trv_comms_error());
}

// A busy listener serves thousands of connections a second: it looks at the log
// file's size at most once a second. That still rotates a log that grows without our
// own lines (output of commands); every line written checks the size anyway.
class log_rotation_pacer {
 public:
  void check() {
    const auto now = std::chrono::steady_clock::now();
    if (checked_ && now - last_check_ < std::chrono::seconds(1)) return;
    checked_ = true;
    last_check_ = now;
    check_log_rotation();
  }

 private:
  bool checked_ = false;
  std::chrono::steady_clock::time_point last_check_;
};

}  // namespace

unsigned run_listener(thread_args* args) {
  const int thread_number = args->thread_number;
  const int role_number = args->role_number;
  write_log(LEVEL_INFORMATION, "%s #%d started [%s #%d]", "agent", thread_number, "listener", role_number);

  trv_conn conn(*static_cast<trv_conn*>(args->args));
  delete args;

  // Kept between requests of this thread, never shared with another.
  std::string reply;
  reply.reserve(256);

  const int accept_attributes = trv_tls_config().accept_attrs;
  if ((accept_attributes & (TRV_CONN_TLS_PSK | TRV_CONN_TLS_CERT)) != 0) trv_tls_init_child();

  log_rotation_pacer log_rotation;
  while (agent_running == 1) {
    log_rotation.check();

    std::string check_error;
    if (trv_comms_accept(&conn, accept_attributes) == SUCCEED) {
      bool allowed = trv_comms_peer_allowed(&conn, trv_settings().server.value_or("").c_str(), 0) == SUCCEED;
      if (allowed && conn.conn_attr == TRV_CONN_TLS_CERT) {
        allowed = trv_tls_check_issuer_subject(&conn, &check_error) == SUCCEED;
      }
      if (allowed) serve_passive_request(conn, reply);
      trv_comms_end_accepted(&conn);
      if (allowed) continue;
    }

    // The stop closes the listening sockets to end the wait in accept: that is the
    // end of the thread, not a failed accept.
    if (agent_running != 1) break;
    write_log(LEVEL_WARNING, "failed to accept an incoming connection: %s",
              check_error.empty() ? trv_comms_error() : check_error.c_str());
    trv_sleep_alertable(1);
  }

  trv_tls_teardown();
  // Caches of the items this thread evaluated.
  trv_regexp_release_thread_cache();
  release_counter_name_cache();
  agent_running = 0;
  return 0;
}
