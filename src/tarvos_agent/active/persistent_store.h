// The on-disk store behind the value buffers when EnablePersistentBuffer is 1: one
// SQLite file per agent, holding every value not yet delivered (one queue per
// ServerActive entry, in stored order) and the log positions of the lines stored.
// The agent owns the file for its whole run: a second agent is refused.
//
// Threads: one store per process, shared by the active-check threads; every call
// takes the store's mutex, so a call is one short transaction.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sqlite_db.h"
#include "value_buffer.h"

// The schema this release writes; a file of any other version is refused.
constexpr int TRV_PERSISTENT_SCHEMA_VERSION = 1;

struct stored_value {
  int64_t id = 0;
  buffered_value value;
};

struct saved_log_position {
  uint64_t lastlogsize = 0;
  int mtime = 0;
};

class persistent_store {
 public:
  // Opens or creates the file, checks that it is a store of this agent at a known
  // version and takes it for this process. FAIL with the reason in `error`: the file
  // is then left as it was. A file that cannot be written (read-only) opens, and its
  // writes fail until it can be written again.
  int open(const std::string& path, std::string& error);
  void close();
  const std::string& path() const { return path_; }

  // Stores the values in one transaction; each log value also moves its item's
  // position. FAIL stores nothing.
  int append(const std::string& queue, const std::vector<buffered_value>& values, std::string& error);
  // The oldest `limit` values of the queue, in stored order.
  int oldest(const std::string& queue, int limit, std::vector<stored_value>& values, std::string& error);
  // Deletes the queue's values up to and including `last_id` (after a delivery).
  int remove_through(const std::string& queue, int64_t last_id, std::string& error);
  // Values waiting in the queue; -1 on an error.
  int64_t count(const std::string& queue, std::string& error);
  // Deletes the queue's values (every queue's for an empty name) whose clock is
  // before `cutoff`, and positions not moved since; the number of values in `deleted`.
  int expire(const std::string& queue, int cutoff, int64_t& deleted, std::string& error);
  // The last stored position of a log item of the queue; FAIL when none is stored.
  int position(const std::string& queue, const std::string& key, saved_log_position& position);

 private:
  int check_and_prepare(std::string& error);

  std::mutex mutex_;
  sqlite_db db_;
  std::string path_;
};

// The process's store, or nullptr when the option is off (or before start-up opened it).
persistent_store* trv_persistent_store();
// Start-up: opens the store named by the configuration. FAIL with the reason.
int open_persistent_buffer(const std::string& path, std::string& error);
void close_persistent_buffer();
