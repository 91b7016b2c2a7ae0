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

struct value_buffer {
  std::vector<buffered_value> elements;  // BufferSize slots, allocated once
  int count = 0;
  int persistent_count = 0;  // persistent values stored since the last successful send
  int lastsent = 0;
  int upload_failing_since = 0;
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

// The connect time-out of a send: Timeout per value, at most 60 seconds.
int buffer_connect_timeout(int count, int timeout);

// Adds delta seconds to the time of the last send (the clock was set back).
void shift_buffer_schedule(value_buffer& buffer, int delta);
