// Evaluation of the exposition on request, on the endpoint's evaluation thread.
#include "exposition_source.h"

#include "agent_figures.h"
#include "default_set.h"
#include "metrics_config.h"
#include "trv/item_pass.h"
#include "trv/perf_collector.h"
#include "trv/regexp.h"
#include "trv/sysinfo.h"

std::string evaluate_exposition(uint64_t refused_connections) {
  const metrics_config& config = trv_metrics_config();
  exposition_writer writer;
  item_pass pass;  // the items of one scrape share their readings of the system
  // One evaluation object passes through every step, and write_item_up takes it last, when the
  // configured items have been through it.
  scrape_evaluation evaluation;
  if (config.default_set) write_default_set(writer, evaluation);
  for (const metrics_item& item : config.items) {
    const std::optional<double> value = evaluation.number(item.key);
    // The family is written even when the item gave no value; its HELP and TYPE lines then stand
    // without a sample.
    writer.family(item.name, "gauge", item.help.empty() ? "Value of the item " + item.key + "." : item.help);
    if (value) writer.sample(item.name, {}, *value);
  }
  if (config.default_set) write_agent_families(writer, evaluation, refused_connections);
  write_item_up(writer, evaluation);
  return writer.take();
}

void exposition_source::start() {
  thread_ = std::thread([this] { run(); });
}

void exposition_source::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that the thread cannot miss the wake-up between testing its condition
    // and going to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // The joinable test lets the destructor call stop() again after an explicit stop, or when
  // start() never ran.
  if (thread_.joinable()) thread_.join();
}

void exposition_source::request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A flag, not a count: requests made before the thread wakes share one evaluation, while one
    // made during an evaluation brings another after it.
    wanted_ = true;
  }
  wake_.notify_all();
}

std::shared_ptr<exposition_snapshot> exposition_source::latest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_;
}

void exposition_source::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return wanted_ || stopping_; });
      // Stopping wins over a request still pending.
      if (stopping_) break;
      wanted_ = false;
    }
    auto snapshot = std::make_shared<exposition_snapshot>();
    snapshot->started = std::chrono::steady_clock::now();
    // Evaluated without the mutex, so request() and latest() do not wait for the items.
    snapshot->text = evaluate_exposition(refused_->load());
    std::lock_guard<std::mutex> lock(mutex_);
    // The first snapshot gets generation 1, so it is newer than the 0 a client records when there
    // was none.
    snapshot->generation = ++generation_;
    latest_ = std::move(snapshot);
  }
  // Caches of the items this thread evaluated, as a listener thread frees them.
  trv_regexp_release_thread_cache();
  release_counter_name_cache();
  release_item_services_for_thread();
}
