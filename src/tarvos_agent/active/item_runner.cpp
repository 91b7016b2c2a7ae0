// Running the due items of a server's list and buffering what they give.
#include <string>

#include "active_context.h"
#include "log_checks.h"
#include "trv/item_pass.h"
#include "trv/log.h"
#include "trv/settings.h"
#include "trv/sysinfo.h"

namespace {

// An unset host name goes out as an empty string, so process_value gets a valid pointer either
// way.
const char* agent_hostname() { return trv_settings().hostname ? trv_settings().hostname->c_str() : ""; }

// Evaluates item.key but buffers the value under item.key_orig. A failure without a message leaves
// `error` empty, and process_active_checks then reports "Unknown error.". A success without a text
// form buffers nothing and still counts as a success.
int run_plain_check(active_check_context& context, const active_item& item, std::string& error) {
  item_result result;
  if (evaluate_item(item.key.c_str(), 0, result) != SUCCEED) {
    if (const std::string* message = result_message(result)) error = *message;
    return FAIL;
  }
  if (const std::string* text = result_as_text(result)) {
    write_log(LEVEL_DEBUG, "for key [%s] received value [%s]", item.key.c_str(), text->c_str());
    process_value(context.buffer, context.host.c_str(), context.port, agent_hostname(), item.key_orig.c_str(),
                  text->c_str(), TRV_ITEM_NORMAL, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, item.flags);
  }
  return SUCCEED;
}

// Only the log and event log readers get the two "sent" pointers. A plain check leaves both at the
// position the item had before the run.
int run_item(active_check_context& context, active_item& item, uint64_t* lastlogsize_sent, int* mtime_sent,
             std::string& error) {
  if (item.refresh == 0) {
    error = "Incorrect update interval.";
    return FAIL;
  }
  if (item.flags & (TRV_AI_LOG | TRV_AI_LOGRT)) return run_log_check(context, item, lastlogsize_sent, mtime_sent, error);
  if (item.flags & TRV_AI_EVENTLOG) return run_eventlog_check(context, item, lastlogsize_sent, error);
  if (item.flags & TRV_AI_EVENTLOG_EXT) return process_eventlog_ext_check(context, item, lastlogsize_sent, error);
  return run_plain_check(context, item, error);
}

}  // namespace

// One failing item never ends the pass: its error becomes a not supported value and the loop goes
// on. `now` is read once, so all items are judged due against the same moment.
void process_active_checks(active_check_context& context) {
  write_log(LEVEL_DEBUG, "In %s() server:'%s' port:%hu", __func__, context.host.c_str(), context.port);
  const int now = now_seconds();
  item_pass pass;  // the items due now share their readings of the system

  for (auto& entry : context.items) {
    active_item& item = *entry;
    if (item.nextcheck > now || !item_is_runnable(item)) continue;

    // The readers move item.lastlogsize and item.mtime in place, so the old position must be
    // copied before the run for need_meta_update to compare with.
    const uint64_t lastlogsize_last = item.lastlogsize;
    uint64_t lastlogsize_sent = item.lastlogsize;
    const int mtime_last = item.mtime;
    int mtime_sent = item.mtime;

    std::string error;
    if (run_item(context, item, &lastlogsize_sent, &mtime_sent, error) != SUCCEED) {
      item.state = TRV_ITEM_NOT_SUPPORTED;
      item.retry_unsupported = 0;
      // Counting starts afresh, so a log item that keeps failing is again suppressed twice before
      // its next report.
      item.log_error_count = 0;
      const char* reason = error.empty() ? "Unknown error." : error.c_str();
      write_log(LEVEL_WARNING, "active check \"%s\" is not supported: %s", item.key.c_str(), reason);
      process_value(context.buffer, context.host.c_str(), context.port, agent_hostname(), item.key_orig.c_str(),
                    reason, TRV_ITEM_NOT_SUPPORTED, &item.lastlogsize, &item.mtime, nullptr, nullptr, nullptr,
                    nullptr, item.flags);
    } else if (item.log_error_count == 0) {
      // A suppressed log failure also returns SUCCEED but leaves log_error_count above 0, so it
      // skips this branch and keeps its state and TRV_AI_NEW. The old state is saved because the
      // next step may overwrite it.
      const unsigned char old_state = item.state;
      if (item.state == TRV_ITEM_NOT_SUPPORTED) {
        item.state = TRV_ITEM_NORMAL;
        item.retry_unsupported = 0;
      }
      if (need_meta_update(item, lastlogsize_sent, mtime_sent, old_state, lastlogsize_last, mtime_last) == SUCCEED) {
        // No value: this tells the server the item's new position or its return to normal.
        process_value(context.buffer, context.host.c_str(), context.port, agent_hostname(), item.key_orig.c_str(),
                      nullptr, item.state, &item.lastlogsize, &item.mtime, nullptr, nullptr, nullptr, nullptr,
                      item.flags);
      }
      item.flags &= static_cast<unsigned char>(~TRV_AI_NEW);
    }
    // Counted from the end of the run: an item started at 100 that takes 5 seconds, with a refresh
    // of 30, is due at 135.
    item.nextcheck = add_seconds(now_seconds(), item.refresh);
  }
}
