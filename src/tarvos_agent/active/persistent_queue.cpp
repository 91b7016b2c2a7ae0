#include "persistent_queue.h"

#include <algorithm>

#include "active_item.h"
#include "server_figures.h"
#include "trv/common.h"
#include "trv/log.h"
#include "trv/settings.h"

namespace {

// Values in one transaction at most: large enough that writing costs little per
// value, small enough that a batch is a bounded amount of memory.
constexpr size_t kBatchValues = 1000;
// Seconds between two attempts at a failing store, and between two expiry passes.
constexpr int kRetryInterval = 10;
constexpr int kExpiryInterval = 60;
// Deliveries in one upload at most, so that a long backlog cannot hold the thread.
constexpr int kMaxDeliveriesPerUpload = 100;

void start_failing(value_buffer& buffer, const std::string& error) {
  persistent_queue& queue = buffer.queue;
  if (!queue.failing) {
    write_log(LEVEL_WARNING,
              "cannot write to the persistent buffer \"%s\" (%s): values are kept in memory until it works again",
              queue.store->path().c_str(), error.c_str());
  }
  queue.failing = true;
  queue.retry_at = add_seconds(now_seconds(), kRetryInterval);
}

// The store failed with a batch in hand: the memory slots take it, with their usual
// rules. The batch holds at most half a buffer of persistent values, the share the
// slots keep for them.
void hand_batch_to_memory(value_buffer& buffer) {
  persistent_queue& queue = buffer.queue;
  for (buffered_value& element : queue.pending) store_in_memory(buffer, std::move(element));
  queue.pending.clear();
  queue.pending_persistent = 0;
}

// While the store fails: writes what the memory slots hold back into it; when that
// works, the store takes values again.
void retry_store(value_buffer& buffer) {
  persistent_queue& queue = buffer.queue;
  const int now = now_seconds();
  // Nothing to write proves nothing about the store: wait for a value.
  if (now < queue.retry_at || buffer.count == 0) return;

  std::string error;
  if (queue.delivered_through != 0 &&
      queue.store->remove_through(queue.name, queue.delivered_through, error) != SUCCEED) {
    queue.retry_at = add_seconds(now, kRetryInterval);
    return;
  }
  queue.delivered_through = 0;
  std::vector<buffered_value> held(std::make_move_iterator(buffer.elements.begin()),
                                   std::make_move_iterator(buffer.elements.begin() + buffer.count));
  if (queue.store->append(queue.name, held, error) != SUCCEED) {
    std::move(held.begin(), held.end(), buffer.elements.begin());
    queue.retry_at = add_seconds(now, kRetryInterval);
    return;
  }
  for (int i = 0; i < buffer.count; i++) buffer.elements[i] = buffered_value();
  const int64_t stored = queue.store->count(queue.name, error);
  queue.stored = stored >= 0 ? stored : queue.stored + buffer.count;
  buffer.count = 0;
  buffer.persistent_count = 0;
  queue.failing = false;
  write_log(LEVEL_WARNING, "the persistent buffer \"%s\" is working again", queue.store->path().c_str());
}

// Deletes the queue's values older than the period, with a warning saying how many.
void expire_old_values(value_buffer& buffer) {
  persistent_queue& queue = buffer.queue;
  const int now = now_seconds();
  if (now < queue.next_expiry) return;
  queue.next_expiry = add_seconds(now, kExpiryInterval);

  if (expire_persistent_values(*queue.store, queue.name) > 0) {
    std::string error;
    const int64_t left = queue.store->count(queue.name, error);
    if (left >= 0) queue.stored = left;
  }
}

}  // namespace

int64_t expire_persistent_values(persistent_store& store, const std::string& queue) {
  const int period = trv_settings().persistent_buffer_period;
  const int cutoff = add_seconds(now_seconds(), -static_cast<int64_t>(period));
  int64_t deleted = 0;
  std::string error;
  // A failure here shows at the next write, which reports it.
  if (store.expire(queue, cutoff, deleted, error) != SUCCEED) return 0;
  if (deleted > 0) {
    write_log(LEVEL_WARNING,
              "deleted %lld values older than %d seconds (PersistentBufferPeriod) from the persistent buffer \"%s\"",
              static_cast<long long>(deleted), period, store.path().c_str());
  }
  return deleted;
}

void attach_persistent_queue(value_buffer& buffer, persistent_store* store, const std::string& name) {
  persistent_queue& queue = buffer.queue;
  queue.store = store;
  queue.name = name;
  if (store == nullptr) return;
  std::string error;
  expire_old_values(buffer);
  const int64_t stored = store->count(name, error);
  if (stored < 0) {
    start_failing(buffer, error);
    return;
  }
  queue.stored = stored;
  write_log(LEVEL_DEBUG, "persistent buffer queue \"%s\": %lld values waiting", name.c_str(),
            static_cast<long long>(stored));
}

bool queue_takes_values(const value_buffer& buffer) {
  return buffer.queue.store != nullptr && !buffer.queue.failing;
}

void queue_value(value_buffer& buffer, buffered_value&& element) {
  persistent_queue& queue = buffer.queue;
  if (element.flags & TRV_AI_PERSISTENT) queue.pending_persistent++;
  queue.pending.push_back(std::move(element));
  // Should the store fail, the memory slots must be able to take the batch's log lines.
  if (queue.pending.size() >= kBatchValues || queue.pending_persistent >= trv_settings().buffer_size / 2) {
    store_pending_values(buffer);
  }
}

void store_pending_values(value_buffer& buffer) {
  persistent_queue& queue = buffer.queue;
  if (queue.store == nullptr || queue.pending.empty()) return;
  std::string error;
  if (queue.store->append(queue.name, queue.pending, error) != SUCCEED) {
    start_failing(buffer, error);
    hand_batch_to_memory(buffer);
    return;
  }
  queue.stored += static_cast<int64_t>(queue.pending.size());
  queue.pending.clear();
  queue.pending_persistent = 0;
}

int send_stored_values(value_buffer& buffer, const char* server, uint16_t port) {
  persistent_queue& queue = buffer.queue;
  const agent_settings& settings = trv_settings();
  if (queue.failing) {
    retry_store(buffer);
    return SUCCEED;
  }
  expire_old_values(buffer);

  const int64_t waiting = queue.stored + static_cast<int64_t>(queue.pending.size());
  write_log(LEVEL_DEBUG, "In %s() host:'%s' port:%d entries:%lld/%d", __func__, server, port,
            static_cast<long long>(waiting), settings.buffer_size);
  if (waiting == 0) return SUCCEED;

  const int now = now_seconds();
  // While uploads fail, a full queue would otherwise try again at every value stored,
  // each time writing a batch of one and reading a delivery: once a second is enough.
  if (buffer.upload_failing_since != 0 && now == queue.upload_failed_at) return SUCCEED;
  const int since_last_send = add_seconds(now, -static_cast<int64_t>(buffer.lastsent));
  if (waiting < settings.buffer_size && since_last_send < settings.buffer_send) {
    write_log(LEVEL_DEBUG, "%s() now:%d lastsent:%d now-lastsent:%d BufferSend:%d; will not send now", __func__, now,
              buffer.lastsent, since_last_send, settings.buffer_send);
    return SUCCEED;
  }

  // Everything taken so far is in the store before anything goes out.
  store_pending_values(buffer);
  if (queue.failing) return SUCCEED;

  std::vector<stored_value> rows;
  std::vector<buffered_value> values;
  for (int delivery = 0; delivery < kMaxDeliveriesPerUpload && queue.stored > 0; delivery++) {
    std::string error;
    if (queue.store->oldest(queue.name, settings.buffer_size, rows, error) != SUCCEED) {
      start_failing(buffer, error);
      return SUCCEED;
    }
    if (rows.empty()) {
      queue.stored = 0;
      break;
    }
    values.clear();
    for (stored_value& row : rows) values.push_back(std::move(row.value));

    const char* step = "";
    const int result = deliver_values(values.data(), static_cast<int>(values.size()), server, port, &step);
    note_upload_result(buffer, result, server, port, step, now);
    if (result != SUCCEED) {
      queue.upload_failed_at = now;
      return FAIL;
    }

    // Delivered: the values go only now. Should that fail, they are remembered as
    // delivered so that the store's return does not send them again.
    if (queue.store->remove_through(queue.name, rows.back().id, error) != SUCCEED) {
      queue.delivered_through = rows.back().id;
      queue.stored = 0;
      start_failing(buffer, error);
      return SUCCEED;
    }
    queue.stored = std::max<int64_t>(0, queue.stored - static_cast<int64_t>(rows.size()));
    server_figures(server, port).sent += static_cast<uint64_t>(rows.size());
  }
  return SUCCEED;
}

int stored_log_position(const value_buffer& buffer, const std::string& key_orig, saved_log_position& position) {
  if (buffer.queue.store == nullptr) return FAIL;
  return buffer.queue.store->position(buffer.queue.name, key_orig, position);
}
