#include "value_buffer.h"

#include <algorithm>
#include <cstring>

#include "persistent_queue.h"
#include "server_connection.h"
#include "server_figures.h"
#include "active_item.h"
#include "trv/common.h"
#include "trv/comms.h"
#include "trv/log.h"
#include "trv/settings.h"
#include "trv/time_ns.h"

namespace {

constexpr int kMaxConnectTimeout = 60;

// Signed fields go out as unsigned 64-bit numbers.
uint64_t widened(int value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

// The slot a full buffer gives up for a new value: the first element of the same
// host and key for a plain value, else the first element that is not persistent.
int slot_to_remove(const value_buffer& buffer, const char* host, const char* key, unsigned char flags) {
  // A plain value replaces the oldest entry of its own item: with items A, B, A in the slots, a
  // new A gives up slot 0. A persistent value skips this search and goes straight to the one
  // below.
  if (!(flags & TRV_AI_PERSISTENT)) {
    for (int i = 0; i < buffer.count; i++) {
      const buffered_value& element = buffer.elements[i];
      if (element.host == host && element.key == key) return i;
    }
  }
  for (int i = 0; i < buffer.count; i++) {
    if (!(buffer.elements[i].flags & TRV_AI_PERSISTENT)) return i;
  }
  return -1;  // cannot happen: persistent values never fill more than half the buffer
}

}  // namespace

void init_value_buffer(value_buffer& buffer, int buffer_size) {
  // The empty test makes later calls harmless: they neither resize the slots nor restart the send
  // clock. Starting that clock at the present time puts the first timed send one full BufferSend
  // interval away.
  if (buffer.elements.empty()) {
    write_log(LEVEL_DEBUG, "buffer: first allocation for %d elements", buffer_size);
    buffer.elements.resize(static_cast<size_t>(buffer_size));
    buffer.lastsent = now_seconds();
  }
}

// Moving the last send along with the clock keeps the elapsed time right: if the clock goes back
// 3600 seconds, a delta of -3600 turns 10000 into 6400. Without it the elapsed time would be
// negative and timed sends would wait until the clock caught up.
void shift_buffer_schedule(value_buffer& buffer, int delta) { buffer.lastsent = add_seconds(buffer.lastsent, delta); }

int buffer_connect_timeout(int count, int timeout) {
  // The product is taken in 64 bits so that a large batch cannot overflow before the cap: 10
  // values at 3 seconds give 30, while 100 values give 300, cut to 60.
  const int64_t total = static_cast<int64_t>(count) * timeout;
  return static_cast<int>(std::min<int64_t>(total, kMaxConnectTimeout));
}

void build_data_document(const value_buffer& buffer, trv_json_doc& doc) {
  build_data_document(buffer.elements.data(), buffer.count, doc);
}

void build_data_document(const buffered_value* values, int count, trv_json_doc& doc) {
  trv_json_create(doc, TRV_JSON_STAT_BUF_LEN);
  trv_json_put_string(doc, "request", "agent data", TRV_JSON_STRING);
  trv_json_open_array(doc, "data");
  for (int i = 0; i < count; i++) {
    const buffered_value& element = values[i];
    trv_json_open_object(doc, nullptr);
    trv_json_put_string(doc, "host", element.host.c_str(), TRV_JSON_STRING);
    trv_json_put_string(doc, "key", element.key.c_str(), TRV_JSON_STRING);
    // The flag, not the text, decides: an empty string that was measured is still sent, while a
    // position update has no "value" member at all.
    if (element.has_value) trv_json_put_string(doc, "value", element.value.c_str(), TRV_JSON_STRING);
    if (element.state == TRV_ITEM_NOT_SUPPORTED) trv_json_put_uint64(doc, "state", 1);
    if (element.flags & TRV_AI_ANY_LOG) trv_json_put_uint64(doc, "lastlogsize", element.lastlogsize);
    if (element.flags & TRV_AI_LOGRT) trv_json_put_uint64(doc, "mtime", widened(element.mtime));
    if (element.timestamp != 0) trv_json_put_uint64(doc, "timestamp", widened(element.timestamp));
    if (element.has_source) trv_json_put_string(doc, "source", element.source.c_str(), TRV_JSON_STRING);
    if (element.severity != 0) trv_json_put_uint64(doc, "severity", widened(element.severity));
    if (element.eventid != 0) trv_json_put_uint64(doc, "eventid", widened(element.eventid));
    trv_json_put_uint64(doc, "clock", widened(element.clock));
    trv_json_put_uint64(doc, "ns", widened(element.ns));
    trv_json_end(doc);
  }
  // Ends the "data" array only. The outer object stays open so that deliver_values can add its own
  // "clock" and "ns".
  trv_json_end(doc);
}

int check_response(const char* reply) {
  write_log(LEVEL_DEBUG, "In %s() response:'%s'", __func__, reply);
  int ret = FAIL;
  trv_json_range root;
  char value[TRV_TAG_VALUE_SIZE];
  if (trv_json_parse_text(reply, root) == SUCCEED &&
      trv_json_value_of(root, "response", value, sizeof(value)) == SUCCEED && std::strcmp(value, "success") == 0) {
    ret = SUCCEED;
    // The info text is only logged; a reply without it is still a success.
    if (trv_json_value_of(root, "info", value, sizeof(value)) == SUCCEED) {
      write_log(LEVEL_DEBUG, "info from server: '%s'", value);
    }
  }
  write_log(LEVEL_DEBUG, "End of %s():%s", __func__, trv_status_name(ret));
  return ret;
}

int deliver_values(const buffered_value* values, int count, const char* server, uint16_t port, const char** step) {
  trv_conn conn;
  bool impossible = false;
  const int timeout = buffer_connect_timeout(count, trv_settings().timeout);
  // Connecting comes before the document is built, so an unreachable server costs no formatting
  // and the top-level time is taken after the connection is made. An impossible mode leaves the
  // step empty, as no network step was reached.
  if (connect_to_server(&conn, server, port, timeout, &impossible) != SUCCEED) {
    *step = impossible ? "" : "[connect] ";
    return FAIL;
  }

  trv_json_doc doc;
  build_data_document(values, count, doc);
  trv_timespec ts;
  trv_time_ns(&ts);
  trv_json_put_uint64(doc, "clock", widened(ts.sec));
  trv_json_put_uint64(doc, "ns", widened(ts.ns));
  write_log(LEVEL_DEBUG, "JSON before sending [%s]", doc.text);

  int ret = SUCCEED;
  if (trv_comms_send(&conn, doc.text, doc.length, TRV_SEND_FRAMED, 0) != SUCCEED) {
    *step = "[send] ";
    ret = FAIL;
  } else if (trv_comms_receive(&conn, 0, 0) == FAIL) {
    *step = "[recv] ";
    ret = FAIL;
  } else {
    write_log(LEVEL_DEBUG, "JSON back [%s]", conn.data);
    // A reply that was read counts as delivery, whatever it says.
    write_log(LEVEL_DEBUG, "%s", check_response(conn.data) == SUCCEED ? "OK" : "NOT OK");
  }
  trv_comms_close(&conn);
  return ret;
}

void note_upload_result(value_buffer& buffer, int result, const char* server, uint16_t port, const char* step,
                        int now) {
  if (result != SUCCEED) {
    // Zero means no failure is running. With failures at 100, 110 and 120 and a success at 130,
    // only 100 and 130 log a warning; the other failures appear at debug level.
    if (buffer.upload_failing_since == 0) {
      write_log(LEVEL_WARNING, "active check data upload to [%s:%hu] started to fail (%s%s)", server, port, step,
                trv_comms_error());
      buffer.upload_failing_since = now;
    }
    write_log(LEVEL_DEBUG, "send value error: %s%s", step, trv_comms_error());
    return;
  }
  // Only a success moves the send clock, so after a failure the batch remains due and the next
  // call tries again.
  buffer.lastsent = now;
  if (buffer.upload_failing_since != 0) {
    write_log(LEVEL_WARNING, "active check data upload to [%s:%hu] is working again", server, port);
    buffer.upload_failing_since = 0;
  }
}

namespace {

// The buffer belongs to one server: its figures are looked up once.
server_value_figures& figures_of(value_buffer& buffer, const char* server, uint16_t port) {
  // Keeping the pointer is valid because the records are never freed and a std::map does not move
  // its elements when others are added.
  if (buffer.figures == nullptr) buffer.figures = &server_figures(server, port);
  return *buffer.figures;
}

// The values waiting for the server: in the memory slots, and in the persistent
// buffer's store and its batch not yet written.
void note_waiting_values(value_buffer& buffer, const char* server, uint16_t port) {
  figures_of(buffer, server, port).buffered = static_cast<int64_t>(buffer.count) + buffer.queue.stored +
                                              static_cast<int64_t>(buffer.queue.pending.size());
}

}  // namespace

int send_buffer(value_buffer& buffer, const char* server, uint16_t port) {
  const agent_settings& settings = trv_settings();
  if (buffer.queue.store != nullptr) {
    // While the store works the values wait there; otherwise the memory slots hold them.
    // Values stored by an earlier run are counted from the first send on.
    const int result = send_stored_values(buffer, server, port);
    note_waiting_values(buffer, server, port);
    if (!buffer.queue.failing) return result;
  }
  write_log(LEVEL_DEBUG, "In %s() host:'%s' port:%d entries:%d/%d", __func__, server, port, buffer.count,
            settings.buffer_size);
  if (buffer.count == 0) return SUCCEED;

  const int now = now_seconds();
  const int since_last_send = add_seconds(now, -static_cast<int64_t>(buffer.lastsent));
  const bool due = buffer.persistent_count >= settings.buffer_size / 2 || buffer.count >= settings.buffer_size ||
                   since_last_send >= settings.buffer_send;
  if (!due) {
    write_log(LEVEL_DEBUG, "%s() now:%d lastsent:%d now-lastsent:%d BufferSend:%d; will not send now", __func__, now,
              buffer.lastsent, since_last_send, settings.buffer_send);
    return SUCCEED;
  }

  const char* step = "";
  const int result = deliver_values(buffer.elements.data(), buffer.count, server, port, &step);
  note_upload_result(buffer, result, server, port, step, now);
  if (result != SUCCEED) return FAIL;

  server_value_figures& figures = figures_of(buffer, server, port);
  figures.sent += static_cast<uint64_t>(buffer.count);
  for (int i = 0; i < buffer.count; i++) buffer.elements[i] = buffered_value();
  buffer.count = 0;
  buffer.persistent_count = 0;
  note_waiting_values(buffer, server, port);
  return SUCCEED;
}

int store_in_memory(value_buffer& buffer, buffered_value&& element) {
  const int buffer_size = trv_settings().buffer_size;
  // The half is rounded down: with 5 slots, a third persistent value is refused.
  if ((element.flags & TRV_AI_PERSISTENT) && buffer.persistent_count >= buffer_size / 2) {
    write_log(LEVEL_WARNING, "buffer is full, cannot store persistent value");
    return FAIL;
  }

  int slot;
  if (buffer.count < buffer_size) {
    write_log(LEVEL_DEBUG, "buffer: new element %d", buffer.count);
    slot = buffer.count++;
  } else {
    const int removed = slot_to_remove(buffer, element.host.c_str(), element.key.c_str(), element.flags);
    if (removed < 0) {
      TRV_THIS_SHOULD_NEVER_HAPPEN;
      return FAIL;
    }
    if (buffer.figures != nullptr) ++buffer.figures->dropped;  // set by the first value stored
    write_log(LEVEL_DEBUG, "remove element [%d] Key:'%s:%s'", removed, buffer.elements[removed].host.c_str(),
              buffer.elements[removed].key.c_str());
    // Later elements move one place towards the start, keeping their order.
    std::move(buffer.elements.begin() + removed + 1, buffer.elements.begin() + buffer.count,
              buffer.elements.begin() + removed);
    write_log(LEVEL_DEBUG, "buffer full: new element %d", buffer.count - 1);
    // Closing the gap freed the last slot while the count stays the same. With 5 slots and slot 1
    // removed, slots 2 to 4 move to 1 to 3 and the new value goes into slot 4.
    slot = buffer_size - 1;
  }

  const bool persistent = (element.flags & TRV_AI_PERSISTENT) != 0;
  buffer.elements[slot] = std::move(element);
  if (persistent) buffer.persistent_count++;
  return SUCCEED;
}

int process_value(value_buffer& buffer, const char* server, uint16_t port, const char* host, const char* key,
                  const char* value, unsigned char state, const uint64_t* lastlogsize, const int* mtime,
                  const int* timestamp, const char* source, const uint16_t* severity, const uint32_t* eventid,
                  unsigned char flags) {
  write_log(LEVEL_DEBUG, "In %s() key:'%s:%s' value:'%s'", __func__, host, key, value != nullptr ? value : "(null)");

  send_buffer(buffer, server, port);

  // A persistent value the memory slots cannot take is refused before it is made.
  if (!queue_takes_values(buffer) && (flags & TRV_AI_PERSISTENT) &&
      buffer.persistent_count >= trv_settings().buffer_size / 2) {
    write_log(LEVEL_WARNING, "buffer is full, cannot store persistent value");
    return FAIL;
  }

  buffered_value element;
  element.host = host;
  element.key = key;
  if (value != nullptr) {
    element.value = value;
    element.has_value = true;
  }
  if (source != nullptr) {
    element.source = source;
    element.has_source = true;
  }
  element.state = state;
  element.flags = flags;
  if (lastlogsize != nullptr) element.lastlogsize = *lastlogsize;
  if (mtime != nullptr) element.mtime = *mtime;
  if (timestamp != nullptr) element.timestamp = *timestamp;
  if (severity != nullptr) element.severity = *severity;
  if (eventid != nullptr) element.eventid = static_cast<int>(*eventid);
  trv_timespec ts;
  trv_time_ns(&ts);
  element.clock = ts.sec;
  element.ns = ts.ns;

  int ret = SUCCEED;
  if (queue_takes_values(buffer)) {
    queue_value(buffer, std::move(element));
  } else {
    ret = store_in_memory(buffer, std::move(element));
  }
  note_waiting_values(buffer, server, port);
  return ret;
}
