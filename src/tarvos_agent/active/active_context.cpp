#include "active_context.h"

#include "log_reader.h"
#include "persistent_queue.h"
#include "trv/perf_collector.h"
#include "trv/settings.h"

void init_active_metrics(active_check_context& context) {
  init_value_buffer(context.buffer, trv_settings().buffer_size);
  // Each ServerActive entry has its own queue in the store, named by its address.
  if (context.buffer.queue.store == nullptr && trv_persistent_store() != nullptr) {
    attach_persistent_queue(context.buffer, trv_persistent_store(),
                            context.host + ":" + std::to_string(context.port));
  }
  context.items.clear();
  regexp_list_clear(context.regexps);
}

void free_active_metrics(active_check_context& context) {
  // Values taken in the last pass are kept for the next run of the agent.
  store_pending_values(context.buffer);
  regexp_list_clear(context.regexps);
  context.items.clear();
  trv_regexp_release_thread_cache();
  release_log_read_buffer();
  release_counter_name_cache();
}

void shift_schedule(active_check_context& context, int delta) {
  shift_items_schedule(context.items, delta);
  shift_buffer_schedule(context.buffer, delta);
}
