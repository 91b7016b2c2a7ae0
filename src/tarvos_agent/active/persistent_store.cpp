/*
 * Keeps buffered values and the read positions of log items in one SQLite file, so that both
 * outlast the agent. Opening checks whose file it is before anything is written to it, then holds
 * its lock; after that, values are appended in batches, read back oldest first and deleted by id
 * once delivered, or by age. Rows carry a queue name, so several queues share the tables without
 * seeing each other's values. One connection serves all callers, and the public operations take
 * the mutex for their whole length. One store at a time is published for the process through a
 * static pointer.
 */
#include "persistent_store.h"

#include <memory>

#include <sqlite3.h>

#include "active_item.h"
#include "trv/common.h"

namespace {

// Marks a SQLite file as this agent's store ("TRVB"), so that a database of another
// program is recognised and left alone.
constexpr int64_t kApplicationId = 0x54525642;

// The id is SQLite's rowid, so ids grow in the order of insertion across all queues, and the index
// on (queue, id) serves both reading the oldest values and deleting through an id. Positions have
// a table of their own because they must survive the deletion of the delivered lines. The tables
// are created only in an empty file: a changed layout needs a new schema version.
constexpr const char* kSchema =
    "CREATE TABLE buffered_value("
    "  id INTEGER PRIMARY KEY, queue TEXT NOT NULL, host TEXT NOT NULL, key TEXT NOT NULL,"
    "  value TEXT, state INTEGER NOT NULL, lastlogsize INTEGER NOT NULL, mtime INTEGER NOT NULL,"
    "  timestamp INTEGER NOT NULL, source TEXT, severity INTEGER NOT NULL, eventid INTEGER NOT NULL,"
    "  clock INTEGER NOT NULL, ns INTEGER NOT NULL, flags INTEGER NOT NULL);"
    "CREATE INDEX buffered_value_queue ON buffered_value(queue, id);"
    "CREATE TABLE log_position("
    "  queue TEXT NOT NULL, key TEXT NOT NULL, lastlogsize INTEGER NOT NULL, mtime INTEGER NOT NULL,"
    "  clock INTEGER NOT NULL, PRIMARY KEY(queue, key));";

// Gives the first column of the first row. The flag is set on failure but not cleared on success,
// so one flag, started as false, can cover several reads in a row.
int64_t single_number(sqlite_db& db, const char* sql, bool* failed) {
  sqlite_statement statement(db, sql);
  if (!statement.step()) {
    *failed = true;
    return 0;
  }
  return statement.column_int(0);
}

// Looks at the connection's latest error, so it must be called before another statement replaces
// that error.
std::string open_failure(const sqlite_db& db) {
  if (db.error_code() == SQLITE_BUSY || db.error_code() == SQLITE_LOCKED) return "the file is in use by another agent";
  if (db.error_code() == SQLITE_NOTADB) return "the file is not a persistent buffer database";
  return db.error();
}

persistent_store*& current_store() {
  static persistent_store* store = nullptr;
  return store;
}

}  // namespace

int persistent_store::open(const std::string& path, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  if (db_.open(path, true) != SUCCEED) {
    error = db_.error();
    return FAIL;
  }
  if (check_and_prepare(error) != SUCCEED) {
    // Closes the connection directly: the mutex is already held here, and close() would lock it a
    // second time.
    db_.close();
    return FAIL;
  }
  return SUCCEED;
}

// Runs with the mutex held by open(). The order matters: identity and version are settled before
// the first write, so a refused file keeps its content and its journal mode.
int persistent_store::check_and_prepare(std::string& error) {
  // Exclusive locking keeps the file's lock for the whole run: a second agent
  // cannot even read it. It also lets WAL work without a shared-memory file.
  if (db_.exec("PRAGMA locking_mode=EXCLUSIVE") != SUCCEED) {
    error = open_failure(db_);
    return FAIL;
  }

  // Reading the identity takes the lock (and tells a file that is no database).
  bool failed = false;
  // A plain BEGIN takes no lock by itself; the first read does. One transaction around the three
  // reads makes them describe the same state of the file.
  if (db_.exec("BEGIN") != SUCCEED) {
    error = open_failure(db_);
    return FAIL;
  }
  const int64_t application_id = single_number(db_, "PRAGMA application_id", &failed);
  const int64_t version = single_number(db_, "PRAGMA user_version", &failed);
  const int64_t tables = single_number(db_, "SELECT count(*) FROM sqlite_master", &failed);
  if (failed) {
    // The reason is the read's, taken before the transaction ends. A file the agent
    // may not write cannot be locked for it: no second agent could be kept out.
    error = sqlite3_db_readonly(db_.handle(), "main") == 1 ? "the file is read-only" : open_failure(db_);
    db_.exec("ROLLBACK");
    return FAIL;
  }
  db_.exec("COMMIT");

  // All three must be zero for a new file. A foreign database that never set its application id
  // but has 3 tables gives 0, 0, 3: it is not empty, and its id differs from ours, so it is
  // refused.
  const bool empty = application_id == 0 && version == 0 && tables == 0;
  if (!empty && application_id != kApplicationId) {
    error = "the file is a database of another program";
    return FAIL;
  }
  if (!empty && version != TRV_PERSISTENT_SCHEMA_VERSION) {
    error = trv_format("the file has the unknown schema version %lld (this agent knows version %d)",
                       static_cast<long long>(version), TRV_PERSISTENT_SCHEMA_VERSION);
    return FAIL;
  }

  if (empty) {
    // The tables and both header numbers are committed together. An interruption halfway leaves
    // the file empty, and the next opening prepares it again instead of taking it for a foreign
    // database.
    sqlite_transaction transaction(db_);
    const std::string init = trv_format("%s PRAGMA application_id=%lld; PRAGMA user_version=%d;", kSchema,
                                        static_cast<long long>(kApplicationId), TRV_PERSISTENT_SCHEMA_VERSION);
    if (!transaction.began() || db_.exec(init.c_str()) != SUCCEED || transaction.commit() != SUCCEED) {
      error = open_failure(db_);
      return FAIL;
    }
  } else {
    // A write transaction takes the exclusive lock now rather than at the first value.
    sqlite_transaction transaction(db_);
    if (!transaction.began() && (db_.error_code() == SQLITE_BUSY || db_.error_code() == SQLITE_LOCKED)) {
      error = open_failure(db_);
      return FAIL;
    }
    if (transaction.began()) transaction.commit();
  }

  // WAL: a writer appends, and a crash leaves the last committed batch in place.
  // NORMAL synchronisation keeps every committed batch across a crash of the agent.
  db_.exec("PRAGMA journal_mode=WAL");
  // Like the journal mode, this cannot be changed inside a transaction, so both come after the
  // blocks above have ended theirs.
  db_.exec("PRAGMA synchronous=NORMAL");
  return SUCCEED;
}

void persistent_store::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  db_.close();
}

// Stores the whole batch or nothing: each early return leaves before the commit. The values are
// only read, and the callers rely on that, since after a failure they move the same batch to the
// memory slots.
int persistent_store::append(const std::string& queue, const std::vector<buffered_value>& values,
                             std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite_transaction transaction(db_);
  if (!transaction.began()) {
    error = db_.error();
    return FAIL;
  }
  sqlite_statement insert(db_,
                          "INSERT INTO buffered_value(queue, host, key, value, state, lastlogsize, mtime, timestamp,"
                          " source, severity, eventid, clock, ns, flags) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  // One row per queue and key, overwritten by each later line: lines at 100 and then 250 leave
  // 250. The newest line wins even with a smaller position, as after a log file has shrunk and is
  // read from its start.
  sqlite_statement move_position(db_,
                                 "INSERT INTO log_position(queue, key, lastlogsize, mtime, clock) VALUES(?,?,?,?,?)"
                                 " ON CONFLICT(queue, key) DO UPDATE SET lastlogsize=excluded.lastlogsize,"
                                 " mtime=excluded.mtime, clock=excluded.clock");
  if (!insert.ok() || !move_position.ok()) {
    error = db_.error();
    return FAIL;
  }
  for (const buffered_value& v : values) {
    // The statement is prepared once and run for each value; SQLite accepts new bindings only
    // after a reset.
    insert.reset();
    insert.bind(1, queue);
    insert.bind(2, v.host);
    insert.bind(3, v.key);
    // NULL stands for "no value", which keeps it distinct from an empty text when oldest()
    // restores has_value. Binding it explicitly also keeps the previous row's text out of this
    // one.
    if (v.has_value) {
      insert.bind(4, v.value);
    } else {
      insert.bind_null(4);
    }
    insert.bind(5, static_cast<int64_t>(v.state));
    insert.bind(6, static_cast<int64_t>(v.lastlogsize));  // kept bit for bit
    insert.bind(7, static_cast<int64_t>(v.mtime));
    insert.bind(8, static_cast<int64_t>(v.timestamp));
    if (v.has_source) {
      insert.bind(9, v.source);
    } else {
      insert.bind_null(9);
    }
    insert.bind(10, static_cast<int64_t>(v.severity));
    insert.bind(11, static_cast<int64_t>(v.eventid));
    insert.bind(12, static_cast<int64_t>(v.clock));
    insert.bind(13, static_cast<int64_t>(v.ns));
    insert.bind(14, static_cast<int64_t>(v.flags));
    if (insert.run() != SUCCEED) {
      error = db_.error();
      return FAIL;
    }
    // The position moves in the same transaction as the line: never ahead of it.
    if (v.flags & TRV_AI_ANY_LOG) {
      move_position.reset();
      move_position.bind(1, queue);
      move_position.bind(2, v.key);
      move_position.bind(3, static_cast<int64_t>(v.lastlogsize));
      move_position.bind(4, static_cast<int64_t>(v.mtime));
      move_position.bind(5, static_cast<int64_t>(v.clock));
      if (move_position.run() != SUCCEED) {
        error = db_.error();
        return FAIL;
      }
    }
  }
  if (transaction.commit() != SUCCEED) {
    error = db_.error();
    return FAIL;
  }
  return SUCCEED;
}

// Reads without deleting. The order by id makes the last row the one with the highest id, which
// the upload passes to remove_through() after the server's reply.
int persistent_store::oldest(const std::string& queue, int limit, std::vector<stored_value>& values,
                             std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  values.clear();
  sqlite_statement select(db_,
                          "SELECT id, host, key, value, state, lastlogsize, mtime, timestamp, source, severity,"
                          " eventid, clock, ns, flags FROM buffered_value WHERE queue=? ORDER BY id LIMIT ?");
  select.bind(1, queue);
  select.bind(2, static_cast<int64_t>(limit));
  while (select.step()) {
    stored_value row;
    row.id = select.column_int(0);
    buffered_value& v = row.value;
    v.host = select.column_text(1);
    v.key = select.column_text(2);
    v.has_value = !select.column_is_null(3);
    if (v.has_value) v.value = select.column_text(3);
    v.state = static_cast<unsigned char>(select.column_int(4));
    // Undoes the signed cast made in append(): a position of 2^64-1 is stored as -1 and comes back
    // as 2^64-1.
    v.lastlogsize = static_cast<uint64_t>(select.column_int(5));
    v.mtime = static_cast<int>(select.column_int(6));
    v.timestamp = static_cast<int>(select.column_int(7));
    v.has_source = !select.column_is_null(8);
    if (v.has_source) v.source = select.column_text(8);
    v.severity = static_cast<int>(select.column_int(9));
    v.eventid = static_cast<int>(select.column_int(10));
    v.clock = static_cast<int>(select.column_int(11));
    v.ns = static_cast<int>(select.column_int(12));
    v.flags = static_cast<unsigned char>(select.column_int(13));
    values.push_back(std::move(row));
  }
  // step() ends the loop both after the last row and on an error; only this check tells them
  // apart. Rows read before an error are dropped, so the caller gets no partial delivery.
  if (select.failed()) {
    error = db_.error();
    values.clear();
    return FAIL;
  }
  return SUCCEED;
}

// Ids are shared by all queues, hence the test on both columns: if 1 and 3 belong to this queue
// and 2 to another, removing through 3 leaves 2. Repeating a removal is harmless, which the retry
// after a store failure depends on.
int persistent_store::remove_through(const std::string& queue, int64_t last_id, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite_statement remove(db_, "DELETE FROM buffered_value WHERE queue=? AND id<=?");
  remove.bind(1, queue);
  remove.bind(2, last_id);
  if (remove.run() != SUCCEED) {
    error = db_.error();
    return FAIL;
  }
  return SUCCEED;
}

int64_t persistent_store::count(const std::string& queue, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite_statement select(db_, "SELECT count(*) FROM buffered_value WHERE queue=?");
  select.bind(1, queue);
  // count(*) yields a row even for an empty queue, so no row means an error; -1 keeps that apart
  // from a true 0.
  if (!select.step()) {
    error = db_.error();
    return -1;
  }
  return select.column_int(0);
}

// The cutoff itself is kept: with a cutoff of 6400, a value of clock 6399 goes and one of 6400
// stays. Values and positions expire in one transaction.
int persistent_store::expire(const std::string& queue, int cutoff, int64_t& deleted, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  deleted = 0;
  sqlite_transaction transaction(db_);
  sqlite_statement values(db_, "DELETE FROM buffered_value WHERE clock<? AND (?='' OR queue=?)");
  values.bind(1, static_cast<int64_t>(cutoff));
  values.bind(2, queue);
  values.bind(3, queue);
  if (!transaction.began() || values.run() != SUCCEED) {
    error = db_.error();
    return FAIL;
  }
  // Must be read before the next DELETE, which would replace the number with its own count.
  deleted = sqlite3_changes(db_.handle());
  // A position not moved within the period belongs to an item that no longer logs.
  sqlite_statement positions(db_, "DELETE FROM log_position WHERE clock<? AND (?='' OR queue=?)");
  positions.bind(1, static_cast<int64_t>(cutoff));
  positions.bind(2, queue);
  positions.bind(3, queue);
  if (positions.run() != SUCCEED || transaction.commit() != SUCCEED) {
    error = db_.error();
    // Without the commit the deletion does not count, so the number already taken is withdrawn.
    deleted = 0;
    return FAIL;
  }
  return SUCCEED;
}

int persistent_store::position(const std::string& queue, const std::string& key, saved_log_position& position) {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite_statement select(db_, "SELECT lastlogsize, mtime FROM log_position WHERE queue=? AND key=?");
  select.bind(1, queue);
  select.bind(2, key);
  // A missing row and a failed read both give FAIL, with the caller's position left untouched.
  if (!select.step()) return FAIL;
  position.lastlogsize = static_cast<uint64_t>(select.column_int(0));
  position.mtime = static_cast<int>(select.column_int(1));
  return SUCCEED;
}

persistent_store* trv_persistent_store() { return current_store(); }

// The store is published only once it has opened; until then the unique_ptr frees it on failure.
// Afterwards the static pointer owns it, until close_persistent_buffer() deletes it.
int open_persistent_buffer(const std::string& path, std::string& error) {
  auto store = std::make_unique<persistent_store>();
  if (store->open(path, error) != SUCCEED) return FAIL;
  current_store() = store.release();
  return SUCCEED;
}

// Value buffers keep their own pointer to the store from attach_persistent_queue(), so the threads
// using them must be done with it before this call. A second call finds null and does nothing.
void close_persistent_buffer() {
  persistent_store* store = current_store();
  current_store() = nullptr;
  if (store != nullptr) {
    store->close();
    delete store;
  }
}
