// Runs a handler on a data thread and waits at most Timeout seconds for it.
//
// A data thread that overruns the time-out is left to finish on its own rather than
// killed: killing a thread can leave the heap or the log lock held by it. It works on
// its own copy of the request and its own result, both kept alive by the shared state
// it holds, so nothing it does after the time-out can reach the caller.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "trv/common.h"
#include "trv/log.h"
#include "trv/regexp.h"
#include "trv/settings.h"
#include "trv/sysinfo.h"

namespace {

struct data_thread_state {
  std::mutex mutex;
  std::condition_variable finished_signal;
  bool finished = false;

  metric_handler handler = nullptr;
  item_request request;
  item_result result;
  int ret = SYSINFO_RET_FAIL;
};

void data_thread_main(std::shared_ptr<data_thread_state> state) {
  write_log(LEVEL_DEBUG, "executing in data thread for key:'%s'", state->request.key.c_str());
  int ret = state->handler(state->request, state->result);
  trv_regexp_release_thread_cache();  // the thread ends here
  if (ret != SYSINFO_RET_OK && result_message(state->result) == nullptr) {
    set_result_message(state->result, TRV_NOTSUPPORTED);
  }

  std::lock_guard<std::mutex> lock(state->mutex);
  state->ret = ret;
  state->finished = true;
  state->finished_signal.notify_one();
}

}  // namespace

int trv_execute_threaded_metric(metric_handler handler, const item_request& request, item_result& result) {
  write_log(LEVEL_DEBUG, "In %s() key:'%s'", __func__, request.key.c_str());

  auto state = std::make_shared<data_thread_state>();
  state->handler = handler;
  state->request = request;

  std::thread worker;
  try {
    worker = std::thread(data_thread_main, state);
  } catch (const std::system_error& error) {
    set_result_message(result, trv_format("Cannot start data thread: %s", error.what()));
    return SYSINFO_RET_FAIL;
  }

  std::unique_lock<std::mutex> lock(state->mutex);
  const bool finished = state->finished_signal.wait_for(lock, std::chrono::seconds(trv_settings().timeout),
                                                        [&] { return state->finished; });
  lock.unlock();

  if (!finished) {
    worker.detach();
    set_result_message(result, "Timeout while waiting for data.");
    return SYSINFO_RET_FAIL;
  }

  worker.join();
  const int ret = state->ret;
  result = std::move(state->result);
  write_log(LEVEL_DEBUG, "End of %s():%d '%s'", __func__, ret, result_message(result) ? result.message.c_str() : "");
  return ret;
}
