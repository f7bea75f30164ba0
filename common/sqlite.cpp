#include "common/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace talvex {

namespace {

// With a handle, the code and message come from the handle's last error; without one, the fallback
// code and its generic text are used.
[[noreturn]] void throw_db(sqlite3* db, int fallback) {
  if (db == nullptr) throw SqliteError(fallback, sqlite3_errstr(fallback));
  throw SqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A letter or underscore first, then letters, digits or underscores: "a1_b" passes, "1a", "a-b"
// and "a\"b" do not. This lets add_column_if_missing put the name inside double quotes.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  const auto first = static_cast<unsigned char>(s[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u == '_';
  });
}

// True for null, empty, or text such as " ;\n", so a single statement may end in semicolons or
// blank space.
bool only_blank_or_semicolons(const char* tail) {
  for (; tail != nullptr && *tail != '\0'; ++tail) {
    const auto c = static_cast<unsigned char>(*tail);
    if (!std::isspace(c) && c != ';') return false;
  }
  return true;
}

[[noreturn]] void missing_column(std::string_view column) {
  throw SqliteError(SQLITE_RANGE, "no column named " + std::string(column) + " in the row");
}

[[noreturn]] void wrong_type(std::string_view column, const char* wanted) {
  throw SqliteError(SQLITE_MISMATCH, "column " + std::string(column) + " is not " + wanted);
}

}  // namespace

// --- SqliteRow ---

const SqlValue& SqliteRow::value(std::string_view column) const {
  // Linear search in column order, so with duplicate names, as in a join returning two "id"
  // columns, the first one wins.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == column) return values_[i];
  }
  missing_column(column);
}

bool SqliteRow::is_null(std::string_view column) const {
  return std::holds_alternative<std::nullptr_t>(value(column));
}

std::optional<std::string> SqliteRow::text_or_null(std::string_view column) const {
  const SqlValue& v = value(column);
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  wrong_type(column, "text");
}

// A NULL counts as the wrong type here; callers that accept NULL use text_or_null.
std::string SqliteRow::text(std::string_view column) const {
  auto v = text_or_null(column);
  if (!v) wrong_type(column, "text");
  return *v;
}

std::optional<std::int64_t> SqliteRow::integer_or_null(std::string_view column) const {
  const SqlValue& v = value(column);
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  wrong_type(column, "an integer");
}

std::int64_t SqliteRow::integer(std::string_view column) const {
  auto v = integer_or_null(column);
  if (!v) wrong_type(column, "an integer");
  return *v;
}

std::optional<double> SqliteRow::real_or_null(std::string_view column) const {
  const SqlValue& v = value(column);
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  // A whole number stored in a column without REAL affinity comes back as an integer.
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  // Text and blob values, both held as strings, are refused as numbers.
  wrong_type(column, "a number");
}

double SqliteRow::real(std::string_view column) const {
  auto v = real_or_null(column);
  if (!v) wrong_type(column, "a number");
  return *v;
}

// --- SqliteStatement ---

SqliteStatement::SqliteStatement(SqliteDatabase& db, std::string_view sql) : db_(db), sql_(sql) {
  if (!db.is_open()) throw SqliteError(SQLITE_MISUSE, "the database is closed");
  // sqlite3_prepare_v3 takes the length as an int, so longer text is refused before the cast.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SqliteError(SQLITE_TOOBIG, "statement too long");
  }
  // A cached statement passed the checks below when it was first prepared.
  stmt_ = db.take_cached(sql_);
  // A cached statement was reset and had its bindings cleared when it was given back.
  if (stmt_ != nullptr) return;
  const char* tail = nullptr;
  // Persistent: the statement is meant to live in the cache and be stepped many times.
  const int rc = sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt_, &tail);
  // The statement is finalized before the error is thrown, so a failed prepare holds nothing.
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw_db(db.handle(), rc);
  }
  // The tail is copied into a std::string because the view need not end in a NUL. "SELECT 1;  "
  // passes, while "SELECT 1; SELECT 2" is refused.
  const bool extra = tail != nullptr && tail < sql.data() + sql.size() &&
                     !only_blank_or_semicolons(std::string(tail, sql.data() + sql.size()).c_str());
  // A null statement with SQLITE_OK means the text held only blank space or comments.
  if (stmt_ == nullptr || extra) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw SqliteError(SQLITE_MISUSE, "a statement must hold exactly one SQL statement");
  }
}

SqliteStatement::~SqliteStatement() {
  if (stmt_ == nullptr) return;
  // Reset ends any read or write the statement still holds; the next user binds afresh.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  // The statement returns to the cache only while the database is open and the statement belongs
  // to this handle; otherwise it is finalized.
  if (db_.is_open() && sqlite3_db_handle(stmt_) == db_.handle()) {
    db_.give_back(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

SqliteStatement& SqliteStatement::bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    const auto& s = std::get<std::string>(value);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before the step.
    rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) throw_db(db_.handle(), rc);
  return *this;
}

SqliteStatement& SqliteStatement::bind_all(const std::vector<SqlValue>& values) {
  // sqlite3_bind_parameter_count gives the largest parameter index, so "?1 AND ?1" needs exactly
  // one value. The values are bound to indexes 1 to n.
  if (static_cast<int>(values.size()) != sqlite3_bind_parameter_count(stmt_)) {
    throw SqliteError(SQLITE_RANGE, "wrong number of bound values");
  }
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

bool SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Reset so the failed statement holds no read or write lock while it waits to be finalized.
  SqliteError error(sqlite3_extended_errcode(db_.handle()), sqlite3_errmsg(db_.handle()));
  sqlite3_reset(stmt_);
  throw error;
}

SqliteRow SqliteStatement::row() const {
  SqliteRow row;
  const int count = sqlite3_column_count(stmt_);
  row.names_.reserve(count);
  row.values_.reserve(count);
  // Every column is copied into owned values, so the row stays valid after the next step or reset.
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    if (name == nullptr) throw SqliteError(SQLITE_NOMEM, "out of memory");
    row.names_.emplace_back(name);
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        row.values_.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        row.values_.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_NULL:
        row.values_.emplace_back(nullptr);
        break;
      default: {  // TEXT and BLOB both come back as bytes
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        const int size = sqlite3_column_bytes(stmt_, i);
        // A zero-length blob yields a null pointer and becomes an empty string; a null pointer
        // with a nonzero size means the allocation failed.
        if (data == nullptr && size > 0) throw SqliteError(SQLITE_NOMEM, "out of memory");
        row.values_.emplace_back(std::string(data == nullptr ? "" : data, static_cast<std::size_t>(size)));
        break;
      }
    }
  }
  return row;
}

void SqliteStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// --- SqliteDatabase ---

std::unique_ptr<SqliteDatabase> SqliteDatabase::open(const std::filesystem::path& path,
                                                     const OpenOptions& options) {
  std::unique_ptr<SqliteDatabase> db(new SqliteDatabase());
  // FULLMUTEX serializes calls on the handle, so one connection may be used from several threads.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle, when SQLite made one, carries the message; the destructor closes it.
    throw_db(db->db_, rc);
  }
  sqlite3_extended_result_codes(db->db_, 1);
  // A negative busy time is clamped to 0, which turns waiting off.
  if (sqlite3_busy_timeout(db->db_, std::max(0, options.busy_timeout_ms)) != SQLITE_OK) {
    throw_db(db->db_, SQLITE_ERROR);
  }

  if (!options.journal_mode.empty()) {
    // The mode is spliced into the pragma, so only SQLite's own words are taken.
    static const char* const kModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
    const std::string mode = upper(options.journal_mode);
    if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) {
      throw SqliteError(SQLITE_MISUSE, "unknown journal mode " + options.journal_mode);
    }
    auto result = db->query_one("PRAGMA journal_mode=" + mode);
    const std::string got = result ? upper(result->text("journal_mode")) : std::string();
    // An in-memory database reports MEMORY whatever was asked, so asking for WAL on ":memory:" is
    // accepted.
    const bool in_memory = path.empty() || path == ":memory:";
    // A mode SQLite could not switch to is reported, not taken as done.
    if (got != mode && !(in_memory && got == "MEMORY")) {
      throw SqliteError(SQLITE_ERROR, "journal mode " + mode + " is not available (got " + got + ")");
    }
  }
  if (!options.synchronous.empty()) {
    // SQLite also accepts the numeric forms 0 to 3 of these levels.
    static const char* const kLevels[] = {"OFF", "NORMAL", "FULL", "EXTRA", "0", "1", "2", "3"};
    const std::string level = upper(options.synchronous);
    if (std::find(std::begin(kLevels), std::end(kLevels), level) == std::end(kLevels)) {
      throw SqliteError(SQLITE_MISUSE, "unknown synchronous level " + options.synchronous);
    }
    db->exec("PRAGMA synchronous=" + level);
  }
  if (options.secure_delete) db->exec("PRAGMA secure_delete=ON");
  if (options.foreign_keys) db->exec("PRAGMA foreign_keys=ON");
  return db;
}

SqliteDatabase::~SqliteDatabase() { close(); }

namespace {
// Enough for every statement text a store uses; texts built per call (IN lists of varying
// length) push out the least recently used instead of growing the cache.
constexpr std::size_t kMaxCachedStatements = 256;
}  // namespace

// The entry is removed, so only one SqliteStatement steps a given prepared statement at a time. A
// second concurrent user of the same SQL prepares its own copy, which is why the index can hold
// several entries per text.
sqlite3_stmt* SqliteDatabase::take_cached(const std::string& sql) {
  std::lock_guard lock(cache_mutex_);
  const auto found = cache_index_.find(sql);
  if (found == cache_index_.end()) return nullptr;
  sqlite3_stmt* stmt = found->second->stmt;
  cache_.erase(found->second);
  cache_index_.erase(found);
  return stmt;
}

void SqliteDatabase::give_back(std::string sql, sqlite3_stmt* stmt) {
  sqlite3_stmt* evicted = nullptr;
  try {
    std::lock_guard lock(cache_mutex_);
    // The newest return goes to the front; the back entry is the least recently used.
    cache_.push_front(CachedStatement{sql, stmt});
    try {
      cache_index_.emplace(std::move(sql), cache_.begin());
    } catch (...) {
      // The list entry is dropped again so the list and index never disagree.
      cache_.pop_front();
      throw;
    }
    if (cache_.size() > kMaxCachedStatements) {
      const auto last = std::prev(cache_.end());
      // Several cache entries can share one SQL text, so the index entry is matched by its
      // iterator, not by text alone.
      auto [from, to] = cache_index_.equal_range(last->sql);
      for (; from != to; ++from) {
        if (from->second == last) {
          cache_index_.erase(from);
          break;
        }
      }
      evicted = last->stmt;
      cache_.pop_back();
    }
  } catch (...) {
    // Without room to keep it, the statement is simply released.
    evicted = stmt;
  }
  // Finalizing happens outside the lock; a null pointer, meaning nothing was evicted, is harmless.
  sqlite3_finalize(evicted);
}

void SqliteDatabase::clear_cache() {
  std::lock_guard lock(cache_mutex_);
  for (const auto& entry : cache_) sqlite3_finalize(entry.stmt);
  cache_index_.clear();
  cache_.clear();
}

std::size_t SqliteDatabase::cached_statements() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

// The cache is emptied first so cached statements are finalized. Statements still in use see
// is_open() fail and finalize themselves in their destructors.
void SqliteDatabase::close() {
  if (db_ != nullptr) {
    clear_cache();
    // close_v2 defers the release until the last statement is finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// sqlite3_exec may run several semicolon-separated statements; the error message it allocates is
// freed on both paths.
void SqliteDatabase::exec(std::string_view sql) {
  if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "the database is closed");
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string what = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw SqliteError(sqlite3_extended_errcode(db_), what);
  }
  sqlite3_free(message);
}

int SqliteDatabase::run(std::string_view sql, const std::vector<SqlValue>& params) {
  SqliteStatement statement(*this, sql);
  statement.bind_all(params);
  // Any rows produced are stepped past and dropped.
  while (statement.step()) {
  }
  // sqlite3_changes counts rows changed by the most recent INSERT, UPDATE or DELETE on this
  // connection, not by this statement alone.
  return sqlite3_changes(db_);
}

std::vector<SqliteRow> SqliteDatabase::query(std::string_view sql, const std::vector<SqlValue>& params) {
  SqliteStatement statement(*this, sql);
  statement.bind_all(params);
  std::vector<SqliteRow> rows;
  while (statement.step()) rows.push_back(statement.row());
  return rows;
}

std::optional<SqliteRow> SqliteDatabase::query_one(std::string_view sql,
                                                   const std::vector<SqlValue>& params) {
  SqliteStatement statement(*this, sql);
  statement.bind_all(params);
  // Only the first row is read; the destructor resets the statement, so any further rows are
  // dropped.
  if (!statement.step()) return std::nullopt;
  return statement.row();
}

bool SqliteDatabase::in_transaction() const {
  // Autocommit is off exactly while a transaction is open.
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::vector<std::string> SqliteDatabase::table_columns(std::string_view table) {
  // The table-valued form takes the name as a bound value.
  std::vector<std::string> columns;
  for (const auto& row : query("SELECT name FROM pragma_table_info(?1) ORDER BY cid",
                               {std::string(table)})) {
    columns.push_back(row.text("name"));
  }
  return columns;
}

bool SqliteDatabase::add_column_if_missing(std::string_view table, std::string_view column,
                                           std::string_view definition) {
  // Table and column are spliced into ALTER TABLE, hence the check; the definition is spliced
  // unchecked.
  if (!is_identifier(table) || !is_identifier(column)) {
    throw SqliteError(SQLITE_MISUSE, "table and column names must be plain identifiers");
  }
  const auto columns = table_columns(table);
  // SQLite compares column names without regard to ASCII case.
  const std::string wanted = upper(column);
  for (const auto& c : columns) {
    // "Email" and "email" count as the same column, so nothing is added.
    if (upper(c) == wanted) return false;
  }
  exec("ALTER TABLE \"" + std::string(table) + "\" ADD COLUMN \"" + std::string(column) + "\" " +
       std::string(definition));
  return true;
}

std::int64_t SqliteDatabase::last_insert_rowid() const {
  return db_ == nullptr ? 0 : sqlite3_last_insert_rowid(db_);
}

// --- SqliteTransaction ---

SqliteTransaction::SqliteTransaction(SqliteDatabase& db, bool immediate) : db_(db) {
  // A nested transaction owns nothing: its commit is a no-op, and rollback is left to the outer
  // one.
  if (db.in_transaction()) return;  // joins the outer transaction
  db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  owns_ = true;
}

SqliteTransaction::~SqliteTransaction() {
  // Rolls back only a transaction it began, that was not committed, and that SQLite has not
  // already ended after an error.
  if (!owns_ || done_ || !db_.in_transaction()) return;
  try {
    db_.exec("ROLLBACK");
  } catch (...) {
    // A destructor cannot report; SQLite ends the transaction itself when the rollback
    // fails for lack of resources.
  }
}

void SqliteTransaction::commit() {
  if (done_) return;
  // done_ is set only after COMMIT succeeds, so if COMMIT throws, the destructor still rolls back
  // a transaction that is still open.
  if (owns_) db_.exec("COMMIT");
  done_ = true;
}

}  // namespace talvex
