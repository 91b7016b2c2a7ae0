// An active-check thread's side of the persistent buffer: values are gathered into
// batches and written to the thread's queue in the store, one transaction per batch;
// uploads take the oldest values of the queue and delete them after the server's
// reply. When the store fails, the memory slots of the value buffer take over until
// a later attempt writes them to the store again.
#pragma once

#include <cstdint>
#include <string>

#include "persistent_store.h"
#include "value_buffer.h"

// Connects the buffer to its queue in the store (the option is on), and learns how
// many values the queue already holds.
void attach_persistent_queue(value_buffer& buffer, persistent_store* store, const std::string& name);

// True while values go to the store rather than to the memory slots.
bool queue_takes_values(const value_buffer& buffer);

// Takes one value into the current batch; a full batch is written at once.
void queue_value(value_buffer& buffer, buffered_value&& element);

// Writes the current batch. A failure turns to the memory slots (with one warning
// for the whole run of failures) and hands them the batch.
void store_pending_values(value_buffer& buffer);

// The upload of the stored values: when one is due, the oldest values go out in
// deliveries of BufferSize values, each deleted after the server's reply. It also
// deletes values older than PersistentBufferPeriod and, while the store fails,
// tries it again. SUCCEED also when nothing was due.
int send_stored_values(value_buffer& buffer, const char* server, uint16_t port);

// The position of the last stored line of a log item of this queue; FAIL when the
// store holds none (or the option is off).
int stored_log_position(const value_buffer& buffer, const std::string& key_orig, saved_log_position& position);

// Deletes the values of a queue (of every queue for an empty name) older than
// PersistentBufferPeriod, with a warning saying how many; returns their number.
int64_t expire_persistent_values(persistent_store& store, const std::string& queue);
