// RAII SQLite connection and statements with bound parameters. SQL text is always a
// constant of ours; values only ever travel as bound parameters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace talvex {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }  // SQLite result code (extended)

 private:
  int code_;
};

// A bound value or a column value.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Accessors throw SqliteError for a missing column (SQLITE_RANGE) and for a null or a value
// of another type (SQLITE_MISMATCH); real() also takes an integer value.
class SqliteRow {
 public:
  bool is_null(std::string_view column) const;
  std::string text(std::string_view column) const;       // throws when null or missing
  std::optional<std::string> text_or_null(std::string_view column) const;
  std::int64_t integer(std::string_view column) const;
  std::optional<std::int64_t> integer_or_null(std::string_view column) const;
  double real(std::string_view column) const;
  std::optional<double> real_or_null(std::string_view column) const;
  const SqlValue& value(std::string_view column) const;
  const std::vector<std::string>& columns() const { return names_; }

 private:
  friend class SqliteStatement;
  std::vector<std::string> names_;
  std::vector<SqlValue> values_;
};

class SqliteDatabase;

// A statement borrows a prepared statement from its connection's cache (keyed by SQL text)
// or prepares one, and hands it back reset and unbound when it ends. A statement in use is
// never shared: the same SQL text used while an earlier use still steps gets its own.
// A statement must end before its SqliteDatabase object does (it hands itself back to it).
class SqliteStatement {
 public:
  // `sql` holds exactly one statement.
  SqliteStatement(SqliteDatabase& db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  SqliteStatement& bind(int index, const SqlValue& value);  // 1-based
  // Binds values 1..n; the count must match the statement's parameters.
  SqliteStatement& bind_all(const std::vector<SqlValue>& values);
  // Steps once: true when a row is available (read it with row()).
  bool step();
  SqliteRow row() const;
  void reset();

 private:
  SqliteDatabase& db_;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDatabase {
 public:
  struct OpenOptions {
    std::string journal_mode;  // "WAL", "DELETE", ... (empty: leave; a mode not reached throws)
    std::string synchronous;   // "FULL", "NORMAL", ... (empty: leave)
    bool secure_delete = false;
    bool foreign_keys = false;
    int busy_timeout_ms = 5000;
  };

  static std::unique_ptr<SqliteDatabase> open(const std::filesystem::path& path, const OpenOptions& options);
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  void exec(std::string_view sql);  // statements without parameters (schema, pragmas)
  // Runs one statement with bound values; returns the number of changed rows.
  int run(std::string_view sql, const std::vector<SqlValue>& params = {});
  std::vector<SqliteRow> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  std::optional<SqliteRow> query_one(std::string_view sql, const std::vector<SqlValue>& params = {});

  bool in_transaction() const;  // !sqlite3_get_autocommit
  // Columns of a table through PRAGMA table_info (empty when the table is missing).
  std::vector<std::string> table_columns(std::string_view table);
  // Additive migration: adds `column` with `definition` ("TEXT", "INTEGER NOT NULL DEFAULT 0",
  // ...) when the table lacks it. The names are constants of ours, never input.
  bool add_column_if_missing(std::string_view table, std::string_view column, std::string_view definition);
  std::int64_t last_insert_rowid() const;
  void close();
  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  // Idle prepared statements kept for reuse (tests and diagnostics).
  std::size_t cached_statements() const;

 private:
  friend class SqliteStatement;
  // Most recently returned first; the map finds a text's idle statements in the list.
  struct CachedStatement {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  using CacheList = std::list<CachedStatement>;

  SqliteDatabase() = default;
  sqlite3_stmt* take_cached(const std::string& sql);
  // Keeps a reset, unbound statement for reuse, or finalizes it once the cache is full.
  void give_back(std::string sql, sqlite3_stmt* stmt);
  void clear_cache();

  sqlite3* db_ = nullptr;
  mutable std::mutex cache_mutex_;
  CacheList cache_;
  std::unordered_multimap<std::string, CacheList::iterator> cache_index_;
};

// BEGIN (IMMEDIATE by default) unless a transaction is already open on the connection, in
// which case it joins it and commits nothing itself. Rolls back in the destructor unless
// commit() was called.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDatabase& db, bool immediate = true);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  void commit();
  bool owns() const { return owns_; }

 private:
  SqliteDatabase& db_;
  bool owns_ = false;
  bool done_ = false;
};

}  // namespace talvex
