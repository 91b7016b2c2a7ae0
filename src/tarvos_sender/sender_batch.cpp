/*
 * Builds a JSON request out of values, sends it over a connection of its own and turns the
 * server's answer into a status. A batch is started, filled and sent once; sending closes the
 * "data" array, so the batch must be started again before it takes more values. Each send runs on
 * a worker thread while the caller waits, and a job on the caller's stack carries the batch, the
 * target, the TLS state and the result between the two.
 */
#include "sender_batch.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "trv/common.h"
#include "trv/comms.h"
#include "trv/log.h"
#include "trv/threads.h"
#include "trv/tls.h"
#include "trv/time_ns.h"

namespace {

// The job lives on the stack of batch_send, which joins the thread before it returns, so these
// pointers stay valid for as long as the worker runs.
struct send_job {
  sender_batch* batch = nullptr;
  const sender_target* target = nullptr;
  int result = FAIL;
  trv_tls_state_holder tls;  // the main thread's TLS state, lent while it waits
};

int send_to_server(sender_batch& batch, const sender_target& target) {
  trv_json_end(batch.doc);  // closes "data"

  trv_conn conn;
  int result = FAIL;
  if (trv_comms_connect(&conn, target.source_ip, target.server.c_str(), target.port, SENDER_TIMEOUT_SEC,
                        target.tls_connect, target.tls_arg1, target.tls_arg2) != SUCCEED) {
    write_log(LEVEL_DEBUG, "send value error: %s", trv_comms_error());
    return FAIL;
  }

  // The array is already closed, so these two fields land on the request itself and not inside
  // "data". They are read after the connection is made, so time spent connecting does not age
  // them.
  if (target.with_timestamps) {
    trv_timespec now;
    trv_time_ns(&now);
    trv_json_put_uint64(batch.doc, "clock", static_cast<uint64_t>(now.sec));
    trv_json_put_uint64(batch.doc, "ns", static_cast<uint64_t>(now.ns));
  }

  // The reply is awaited only if the send succeeded. When either step fails, the result keeps its
  // initial FAIL and the connection is still closed below.
  if (trv_comms_send(&conn, batch.doc.text, batch.doc.length, TRV_SEND_FRAMED, 0) != SUCCEED ||
      trv_comms_receive(&conn, 0, 0) == FAIL) {
    write_log(LEVEL_DEBUG, "send value error: %s", trv_comms_error());
  } else {
    write_log(LEVEL_DEBUG, "answer [%s]", conn.data);
    result = examine_reply(conn.data);
  }
  trv_comms_close(&conn);
  return result;
}

unsigned send_thread(thread_args* args) {
  auto* job = static_cast<send_job*>(args->args);
  trv_tls_take_state(job->tls);
  job->result = send_to_server(*job->batch, *job->target);
  trv_tls_teardown();  // lets go of the borrowed state
  // The caller reads job->result after the join and does not use this exit code.
  return job->result == FAIL ? 1u : static_cast<unsigned>(job->result);
}

}  // namespace

void batch_start(sender_batch& batch) {
  // A null text marks a document that was never created; a reused batch resets its existing
  // document instead of creating another.
  if (batch.doc.text == nullptr) {
    trv_json_create(batch.doc, TRV_JSON_STAT_BUF_LEN);
  } else {
    trv_json_reset(batch.doc);
  }
  trv_json_put_string(batch.doc, "request", "sender data", TRV_JSON_STRING);
  trv_json_open_array(batch.doc, "data");
  batch.count = 0;
}

void batch_add(sender_batch& batch, const char* host, const char* key, const char* value, bool with_timestamps,
               int clock) {
  trv_json_open_object(batch.doc, nullptr);
  trv_json_put_string(batch.doc, "host", host, TRV_JSON_STRING);
  trv_json_put_string(batch.doc, "key", key, TRV_JSON_STRING);
  trv_json_put_string(batch.doc, "value", value, TRV_JSON_STRING);
  if (with_timestamps) trv_json_put_uint64(batch.doc, "clock", static_cast<uint64_t>(clock));
  trv_json_end(batch.doc);
  batch.count++;
}

int batch_send(sender_batch& batch, const sender_target& target) {
  send_job job;
  job.batch = &batch;
  job.target = &target;
  trv_tls_pass_state(&job.tls);

  thread_args args;
  args.args = &job;
  trv_thread thread = trv_start_thread(send_thread, &args);
  if (thread == nullptr) return FAIL;
  trv_join_thread(thread);
  return job.result;
}

int examine_reply(const char* reply) {
  trv_json_range root;
  std::vector<char> response(2048);
  if (reply == nullptr || trv_json_parse_text(reply, root) != SUCCEED ||
      trv_json_value_of(root, "response", response.data(), response.size()) != SUCCEED ||
      std::string(response.data()) != "success") {
    write_log(LEVEL_WARNING, "incorrect answer from server [%s]", reply != nullptr ? reply : "");
    return FAIL;
  }

  // The info text is part of the reply, so a buffer of the reply's length plus a terminator can
  // hold it. A reply without "info" still counts as a success.
  std::vector<char> info(strlen(reply) + 1);
  if (trv_json_value_of(root, "info", info.data(), info.size()) != SUCCEED) return SUCCEED;

  printf("info from server: \"%s\"\n", info.data());
  fflush(stdout);
  int failed = 0;
  // The processed count is skipped and not assigned, so a full match returns 1. With "processed:
  // 3; failed: 1" failed becomes 1 and the batch is partly failed; text in another form leaves the
  // result at SUCCEED.
  if (sscanf(info.data(), "processed: %*d; failed: %d", &failed) == 1 && failed > 0) return SENDER_PARTLY_FAILED;
  return SUCCEED;
}

// Keeps the worst result seen so far: FAIL is final, and a partial failure gives way only to FAIL.
// Batches giving SUCCEED, SENDER_PARTLY_FAILED and SUCCEED end as SENDER_PARTLY_FAILED.
int combine_status(int status, int batch_result) {
  switch (status) {
    case FAIL:
      return FAIL;
    case SENDER_PARTLY_FAILED:
      return batch_result == FAIL ? FAIL : SENDER_PARTLY_FAILED;
    case SUCCEED:
      return batch_result;
    default:
      TRV_THIS_SHOULD_NEVER_HAPPEN;
      return FAIL;
  }
}
