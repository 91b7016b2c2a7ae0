// A batch of values and its sending: one framed JSON request on one connection.
#pragma once

#include <cstdint>
#include <string>

#include "trv/json.h"

constexpr int SENDER_BATCH_MAX = 250;
constexpr int SENDER_TIMEOUT_SEC = 60;
// Batch result and overall status: the server reported failed values.
constexpr int SENDER_PARTLY_FAILED = 2;

// Where and how batches go.
struct sender_target {
  std::string server;
  uint16_t port = 0;
  const char* source_ip = nullptr;
  int tls_connect = 0;  // a TRV_CONN_* attribute
  const char* tls_arg1 = nullptr;
  const char* tls_arg2 = nullptr;
  bool with_timestamps = false;
};

struct sender_batch {
  trv_json_doc doc;
  int count = 0;
};

// Makes the batch "request" with an open, empty "data" array.
void batch_start(sender_batch& batch);
// Adds one value (with its "clock" when with_timestamps).
void batch_add(sender_batch& batch, const char* host, const char* key, const char* value, bool with_timestamps,
               int clock);
// Sends the batch from a worker thread and waits for it: SUCCEED, FAIL or
// SENDER_PARTLY_FAILED. The batch must be started again before further use.
int batch_send(sender_batch& batch, const sender_target& target);

// The overall status after a batch result.
int combine_status(int status, int batch_result);

// What a server reply means: SUCCEED, FAIL or SENDER_PARTLY_FAILED; prints its info.
int examine_reply(const char* reply);
