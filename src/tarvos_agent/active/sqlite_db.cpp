/*
 * Wraps a SQLite connection, its prepared statements and its transactions so that each is released
 * by its destructor. Statements and transactions hold a reference to their connection and record
 * failures on it, so the connection must outlive them and its error text describes the latest
 * recorded failure.
 */
#include "sqlite_db.h"

#include <sqlite3.h>

#include "trv/common.h"

sqlite_db::~sqlite_db() { close(); }

int sqlite_db::open(const std::string& path, bool create) {
  // Reopening drops the earlier handle first, which would otherwise leak.
  close();
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &handle_, flags, nullptr);
  if (rc != SQLITE_OK) {
    error_code_ = rc;
    // SQLite can fail without giving a handle, as when memory runs out; the text then comes from
    // the code alone. It is copied before close() frees the handle that owns it.
    error_ = handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc);
    close();
    return FAIL;
  }
  // A busy file is another agent's: fail at once rather than wait for it.
  sqlite3_busy_timeout(handle_, 0);
  sqlite3_extended_result_codes(handle_, 0);
  return SUCCEED;
}

void sqlite_db::close() {
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

void sqlite_db::set_error_from_handle() {
  // The low byte is the primary code: an extended 517 becomes 5, SQLITE_BUSY.
  error_code_ = sqlite3_errcode(handle_) & 0xff;
  error_ = sqlite3_errmsg(handle_);
}

int sqlite_db::exec(const char* sql) {
  if (sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    set_error_from_handle();
    return FAIL;
  }
  return SUCCEED;
}

sqlite_statement::sqlite_statement(sqlite_db& db, const char* sql) : db_(db) {
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    db_.set_error_from_handle();
    stmt_ = nullptr;
    // A statement that did not compile ignores binds and yields no rows, so this flag is what
    // makes run() return FAIL.
    failed_ = true;
  }
}

sqlite_statement::~sqlite_statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void sqlite_statement::bind(int index, int64_t value) {
  if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, index, value);
}

void sqlite_statement::bind(int index, const std::string& value) {
  if (stmt_ != nullptr) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's string may go away before
    // the statement runs.
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
}

void sqlite_statement::bind_null(int index) {
  if (stmt_ != nullptr) sqlite3_bind_null(stmt_, index);
}

bool sqlite_statement::step() {
  if (stmt_ == nullptr) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    db_.set_error_from_handle();
    failed_ = true;
  }
  return false;
}

int sqlite_statement::run() {
  while (step()) {
  }
  return failed_ ? FAIL : SUCCEED;
}

void sqlite_statement::reset() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bound values; clearing them turns a parameter that is not bound
    // again into NULL instead of the previous row's value.
    sqlite3_clear_bindings(stmt_);
  }
}

int64_t sqlite_statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

bool sqlite_statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::string sqlite_statement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The byte count is asked for after the text, so it matches the UTF-8 form, and it keeps
  // embedded zero bytes. NULL reads as an empty string; column_is_null() tells the two apart.
  return text != nullptr ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))) : std::string();
}

sqlite_transaction::sqlite_transaction(sqlite_db& db) : db_(db) {
  // IMMEDIATE takes the write lock now, so a competing writer shows up here and not at a later
  // statement.
  began_ = db_.exec("BEGIN IMMEDIATE") == SUCCEED;
}

sqlite_transaction::~sqlite_transaction() {
  if (began_ && !done_) {
    // Keeps the failure's own text: the rollback's result says nothing new.
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

int sqlite_transaction::commit() {
  if (!began_) return FAIL;
  if (db_.exec("COMMIT") != SUCCEED) return FAIL;
  // Set only after COMMIT worked; a failed one leaves the destructor to roll back.
  done_ = true;
  return SUCCEED;
}
