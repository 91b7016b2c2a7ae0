// Runs a handler on a data thread and waits at most Timeout seconds for it.
//
// A data thread that overruns the time-out is left to finish on its own rather than
// killed: killing a thread can leave the heap or the log lock held by it. It works on
// its own copy of the request and its own result, both kept alive by the shared state
// it holds, so nothing it does after the time-out can reach the caller.
//
// Data threads are kept: one that has finished its request waits a while for the
// next instead of ending, since items that run every second would otherwise start
// and join a thread each time. A request never waits for a busy thread (a new one is
// started when none is idle), so one that hangs delays no other.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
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

  threaded_handler handler;
  item_request request;
  item_result result;
  int ret = SYSINFO_RET_FAIL;
};

// Runs the request; `about_to_finish` is called before the caller is told.
template <class Notice>
void run_request(data_thread_state& state, Notice about_to_finish) {
  write_log(LEVEL_DEBUG, "executing in data thread for key:'%s'", state.request.key.c_str());
  int ret = state.handler(state.request, state.result);
  if (ret != SYSINFO_RET_OK && result_message(state.result) == nullptr) {
    set_result_message(state.result, TRV_NOTSUPPORTED);
  }
  about_to_finish();

  std::lock_guard<std::mutex> lock(state.mutex);
  state.ret = ret;
  state.finished = true;
  state.finished_signal.notify_one();
}

class data_thread_pool {
 public:
  // Hands the request to an idle data thread, or to a new one. False (with the
  // reason) when no thread could be started.
  bool submit(const std::shared_ptr<data_thread_state>& state, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(state);
    // A thread that has finished its request takes the next one as soon as it is
    // back, without being woken: the caller of its last request may come back first.
    if (waiting_ + returning_ >= queue_.size()) {
      work_ready_.notify_one();
      return true;
    }
    try {
      std::thread(&data_thread_pool::thread_main, this).detach();
    } catch (const std::system_error& e) {
      queue_.pop_back();
      error = e.what();
      return false;
    }
    return true;
  }

 private:
  // How long an idle data thread waits for work before it ends.
  static constexpr std::chrono::minutes kIdleLife{10};

  void thread_main() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      waiting_++;
      const bool got_work = work_ready_.wait_for(lock, kIdleLife, [this] { return !queue_.empty(); });
      waiting_--;
      if (!got_work) break;
      std::shared_ptr<data_thread_state> state = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_request(*state, [this] {
        std::lock_guard<std::mutex> returning(mutex_);
        ++returning_;
      });
      state.reset();
      lock.lock();
      --returning_;
    }
    lock.unlock();
    trv_regexp_release_thread_cache();  // the thread ends here
  }

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::shared_ptr<data_thread_state>> queue_;
  size_t waiting_ = 0;    // threads waiting for work
  size_t returning_ = 0;  // threads whose request is done, on their way back to wait
};

// Never destroyed: data threads may still wait on it while the process exits.
data_thread_pool& data_threads() {
  static auto* pool = new data_thread_pool;
  return *pool;
}

}  // namespace

int trv_execute_threaded_metric(threaded_handler handler, const item_request& request, item_result& result) {
  write_log(LEVEL_DEBUG, "In %s() key:'%s'", __func__, request.key.c_str());

  auto state = std::make_shared<data_thread_state>();
  state->handler = std::move(handler);
  state->request = request;

  std::string start_error;
  if (!data_threads().submit(state, start_error)) {
    set_result_message(result, trv_format("Cannot start data thread: %s", start_error.c_str()));
    return SYSINFO_RET_FAIL;
  }

  std::unique_lock<std::mutex> lock(state->mutex);
  const bool finished = state->finished_signal.wait_for(lock, std::chrono::seconds(trv_settings().timeout),
                                                        [&] { return state->finished; });
  lock.unlock();

  if (!finished) {
    set_result_message(result, "Timeout while waiting for data.");
    return SYSINFO_RET_FAIL;
  }

  const int ret = state->ret;
  result = std::move(state->result);
  write_log(LEVEL_DEBUG, "End of %s():%d '%s'", __func__, ret, result_message(result) ? result.message.c_str() : "");
  return ret;
}
