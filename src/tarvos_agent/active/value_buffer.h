// The values an active-check thread has measured and not yet delivered: a fixed
// array in which log and event log lines are persistent (a full buffer drops other
// values first), sent to the server as one "agent data" document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trv/json.h"

struct server_value_figures;

struct buffered_value {
  std::string host;
  std::string key;  // the item's key_orig
  std::string value;
  bool has_value = false;  // a position update carries no value
  unsigned char state = 0;
  uint64_t lastlogsize = 0;
  int timestamp = 0;
  std::string source;
  bool has_source = false;
  int severity = 0;
  int clock = 0;
  int ns = 0;
  int eventid = 0;
  int mtime = 0;
  unsigned char flags = 0;
};

class persistent_store;

// The thread's queue in the persistent store (EnablePersistentBuffer). While the
// store works, values go there and the memory slots stay empty; while it fails, the
// memory slots take the values as if the option were off, and the queue tries the
// store again now and then.
struct persistent_queue {
  persistent_store* store = nullptr;  // none: the option is off
  std::string name;                   // "host:port" of the ServerActive entry
  std::vector<buffered_value> pending;  // taken, not yet written (one batch at most)
  int pending_persistent = 0;
  int64_t stored = 0;                  // values of this queue waiting in the store
  int64_t delivered_through = 0;       // delivered values whose removal failed, by id
  bool failing = false;
  int retry_at = 0;
  int upload_failed_at = 0;            // the second of the last failed upload
  int next_expiry = 0;
};

struct value_buffer {
  std::vector<buffered_value> elements;  // BufferSize slots, allocated once
  int count = 0;
  int persistent_count = 0;  // persistent values stored since the last successful send
  int lastsent = 0;
  int upload_failing_since = 0;
  persistent_queue queue;
  server_value_figures* figures = nullptr;  // the server's running counts, found at first use
};

// Allocates the slots (once) and starts the send clock.
void init_value_buffer(value_buffer& buffer, int buffer_size);

// Stores one value, sending the buffer first when that is due. Optional inputs are
// nullptr when not given. FAIL means only that a persistent value did not fit: the
// reader stops and keeps its position at the last value stored.
int process_value(value_buffer& buffer, const char* server, uint16_t port, const char* host, const char* key,
                  const char* value, unsigned char state, const uint64_t* lastlogsize, const int* mtime,
                  const int* timestamp, const char* source, const uint16_t* severity, const uint32_t* eventid,
                  unsigned char flags);

// Sends the buffer when it is due (half full of persistent values, full, or
// BufferSend seconds after the last send); SUCCEED also when nothing was due.
int send_buffer(value_buffer& buffer, const char* server, uint16_t port);

// SUCCEED when the server's reply is JSON whose "response" is "success".
int check_response(const char* reply);

// Makes `doc` the "agent data" document of the buffered values, without the
// top-level time stamp that is added once the connection is made.
void build_data_document(const value_buffer& buffer, trv_json_doc& doc);
void build_data_document(const buffered_value* values, int count, trv_json_doc& doc);

// Delivers `count` values in one "agent data" exchange; on failure `step` names the
// step that failed ("[connect] ", "[send] ", "[recv] ").
int deliver_values(const buffered_value* values, int count, const char* server, uint16_t port, const char** step);

// Keeps the upload warnings of a run of failures: one when it starts, one when it ends.
void note_upload_result(value_buffer& buffer, int result, const char* server, uint16_t port, const char* step,
                        int now);

// The memory side of storing: puts an element into the slots (a full buffer gives up
// one as described for process_value). FAIL only for a persistent value that does not fit.
int store_in_memory(value_buffer& buffer, buffered_value&& element);

// The connect time-out of a send: Timeout per value, at most 60 seconds.
int buffer_connect_timeout(int count, int timeout);

// Adds delta seconds to the time of the last send (the clock was set back).
void shift_buffer_schedule(value_buffer& buffer, int delta);
