// The exposition served to scrapers, evaluated on a thread of its own so that the
// endpoint's connection thread never waits for items. Scrapes that come within a
// second of an evaluation's start share it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// One evaluated exposition. The connection thread adds the compressed form when a
// scraper first asks for it; nothing else changes it after it is published.
struct exposition_snapshot {
  std::string text;
  std::chrono::steady_clock::time_point started;
  uint64_t generation = 0;
  std::string gzipped;  // empty until asked for (connection thread only)
};

class exposition_source {
 public:
  // `refused` counts the endpoint's refused connections, shown in the exposition.
  explicit exposition_source(const std::atomic<uint64_t>* refused) : refused_(refused) {}
  ~exposition_source() { stop(); }

  void start();
  // Ends the evaluation thread (after the item it is evaluating).
  void stop();

  // Asks for a new evaluation unless one is under way.
  void request();
  // The latest exposition, nullptr before the first.
  std::shared_ptr<exposition_snapshot> latest();

 private:
  void run();

  const std::atomic<uint64_t>* refused_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::shared_ptr<exposition_snapshot> latest_;
  uint64_t generation_ = 0;
  std::thread thread_;
};

// Builds one exposition: the default set (when configured), the MetricsItem
// families, then tarvos_item_up.
std::string evaluate_exposition(uint64_t refused_connections);
