// A small RAII layer over SQLite: a connection, a prepared statement and a
// transaction that rolls back unless committed. Errors are returned as status
// values, with SQLite's text kept on the connection.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

class sqlite_db {
 public:
  sqlite_db() = default;
  ~sqlite_db();
  sqlite_db(const sqlite_db&) = delete;
  sqlite_db& operator=(const sqlite_db&) = delete;

  // Opens (creating when `create` is set) the file; SUCCEED or FAIL with error().
  int open(const std::string& path, bool create);
  void close();
  bool is_open() const { return handle_ != nullptr; }

  // Runs one or more statements without results.
  int exec(const char* sql);
  // The last error text of this connection (or of the failed open).
  const std::string& error() const { return error_; }
  // SQLite's primary result code of the last failure.
  int error_code() const { return error_code_; }
  void set_error_from_handle();

  sqlite3* handle() const { return handle_; }

 private:
  sqlite3* handle_ = nullptr;
  std::string error_;
  int error_code_ = 0;
};

class sqlite_statement {
 public:
  sqlite_statement(sqlite_db& db, const char* sql);
  ~sqlite_statement();
  sqlite_statement(const sqlite_statement&) = delete;
  sqlite_statement& operator=(const sqlite_statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Parameters are 1-based, as in SQL.
  void bind(int index, int64_t value);
  void bind(int index, const std::string& value);
  void bind_null(int index);
  // true while a row is there; false at the end or on an error (see failed()).
  bool step();
  bool failed() const { return failed_; }
  // Runs a statement without rows to its end; SUCCEED or FAIL.
  int run();
  void reset();

  int64_t column_int(int index) const;
  bool column_is_null(int index) const;
  std::string column_text(int index) const;

 private:
  sqlite_db& db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool failed_ = false;
};

// BEGIN IMMEDIATE on construction; rolled back on destruction unless commit() succeeded.
class sqlite_transaction {
 public:
  explicit sqlite_transaction(sqlite_db& db);
  ~sqlite_transaction();
  sqlite_transaction(const sqlite_transaction&) = delete;
  sqlite_transaction& operator=(const sqlite_transaction&) = delete;

  bool began() const { return began_; }
  int commit();

 private:
  sqlite_db& db_;
  bool began_ = false;
  bool done_ = false;
};
