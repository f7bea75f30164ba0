#include "common/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace talvex {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "talvex-sqlite-XXXXXX";
    // mkdtemp rewrites the trailing six X characters in place, so the pattern must end in them and
    // live in a writable buffer; a null return stops the test before any database is opened.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    db_ = SqliteDatabase::open(dir_ / "state.sqlite3", store_options());
    // The name column is NOT NULL UNIQUE so tests can provoke SQLITE_CONSTRAINT_UNIQUE on purpose.
    db_->exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, weight REAL, note TEXT)");
  }
  void TearDown() override {
    // Skipped when the test closed the connection, since handle() is then null and there is
    // nothing to walk.
    if (db_ && db_->is_open()) {
      // Every statement made by the wrapper is finalized or idle in the cache, on every path.
      std::size_t open = 0;
      // sqlite3_next_stmt with a null start returns the connection's first statement and then each
      // following one, so every live statement is visited once.
      for (sqlite3_stmt* s = sqlite3_next_stmt(db_->handle(), nullptr); s != nullptr;
           s = sqlite3_next_stmt(db_->handle(), s)) {
        EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
        ++open;
      }
      // Equality means every statement still alive is an idle cached one: none is held elsewhere
      // and none leaked past the cache.
      EXPECT_EQ(open, db_->cached_statements());
    }
    // The connection is released before the folder is removed; errors from remove_all land in ec
    // so cleanup never fails a test.
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // OpenAppliesTheRequestedPragmas reads each of these back, and the migration test reopens with
  // the same options; busy_timeout_ms keeps its default of 5000.
  static SqliteDatabase::OpenOptions store_options() {
    SqliteDatabase::OpenOptions options;
    options.journal_mode = "WAL";
    options.synchronous = "FULL";
    options.secure_delete = true;
    options.foreign_keys = true;
    return options;
  }

  // The optional is dereferenced unchecked because COUNT(*) yields exactly one row, even on an
  // empty table.
  std::int64_t count() { return db_->query_one("SELECT COUNT(*) AS n FROM items")->integer("n"); }

  fs::path dir_;
  std::unique_ptr<SqliteDatabase> db_;
};

TEST_F(SqliteTest, OpenAppliesTheRequestedPragmas) {
  // SQLite reports the journal mode in lower case and synchronous as a number, where FULL is 2.
  EXPECT_EQ(db_->query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
  EXPECT_EQ(db_->query_one("PRAGMA synchronous")->integer("synchronous"), 2);
  EXPECT_EQ(db_->query_one("PRAGMA secure_delete")->integer("secure_delete"), 1);
  EXPECT_EQ(db_->query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
  EXPECT_EQ(db_->query_one("PRAGMA busy_timeout")->integer("timeout"), 5000);
}

TEST_F(SqliteTest, OpenReportsFailures) {
  try {
    // Opening inside a folder that does not exist must throw; masking the extended code with 0xFF
    // leaves the primary code, whatever extended variant is reported.
    SqliteDatabase::open(dir_ / "missing" / "x.sqlite3", {});
    ADD_FAILURE() << "opened a database in a missing folder";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code() & 0xFF, SQLITE_CANTOPEN);
  }
  SqliteDatabase::OpenOptions bad;
  bad.journal_mode = "WAL; DROP TABLE items";
  EXPECT_THROW(SqliteDatabase::open(dir_ / "other.sqlite3", bad), SqliteError);
  bad.journal_mode.clear();
  bad.synchronous = "FULL; VACUUM";
  EXPECT_THROW(SqliteDatabase::open(dir_ / "other.sqlite3", bad), SqliteError);
}

TEST_F(SqliteTest, ValuesTravelAsBoundParametersAndComeBackByColumnName) {
  // hostile would end a string literal if spliced into SQL text, and with_nul is built with an
  // explicit length because a C string would stop at its zero byte; both must read back byte for
  // byte.
  const std::string hostile = "x'); DROP TABLE items; --";
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(db_->run("INSERT INTO items (name, weight, note) VALUES (?, ?, ?)", {hostile, 1.5, nullptr}), 1);
  const std::int64_t first = db_->last_insert_rowid();
  // Binds the minimum int64 into the REAL column and an empty string, not null, into note.
  db_->run("INSERT INTO items (name, weight, note) VALUES (?, ?, ?)",
           {with_nul, std::numeric_limits<std::int64_t>::min(), std::string()});

  auto row = db_->query_one("SELECT id, name, weight, note FROM items WHERE id = ?", {first});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->integer("id"), first);
  EXPECT_EQ(row->text("name"), hostile);
  EXPECT_EQ(row->real("weight"), 1.5);
  EXPECT_TRUE(row->is_null("note"));
  EXPECT_EQ(row->text_or_null("note"), std::nullopt);
  EXPECT_EQ(row->columns(), (std::vector<std::string>{"id", "name", "weight", "note"}));

  auto second = db_->query_one("SELECT name, weight, note FROM items WHERE name = ?", {with_nul});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text("name"), with_nul);
  // An integer in a REAL column is stored as a real; the value survives.
  EXPECT_EQ(second->real("weight"), static_cast<double>(std::numeric_limits<std::int64_t>::min()));
  // An empty string reads back as an empty string, distinct from the null case above.
  EXPECT_EQ(second->text_or_null("note"), "");

  // A bare parameter has no column affinity, so the maximum int64 stays an integer; real() widens
  // it to a double, which rounds up to 2^63.
  auto big = db_->query_one("SELECT ? AS v", {std::numeric_limits<std::int64_t>::max()});
  EXPECT_EQ(big->integer("v"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(big->real("v"), static_cast<double>(std::numeric_limits<std::int64_t>::max()));

  EXPECT_EQ(db_->query("SELECT name FROM items ORDER BY id").size(), 2u);
  // No matching row gives nullopt from query_one rather than an exception.
  EXPECT_EQ(db_->query_one("SELECT name FROM items WHERE id = ?", {std::int64_t{999}}), std::nullopt);
}

TEST_F(SqliteTest, RowAccessorsRefuseMissingColumnsNullsAndWrongTypes) {
  db_->run("INSERT INTO items (name, weight, note) VALUES ('n', NULL, 'text')");
  auto row = db_->query_one("SELECT id, name, weight, note FROM items");
  ASSERT_TRUE(row);
  EXPECT_THROW(row->text("absent"), SqliteError);
  EXPECT_THROW(row->value("absent"), SqliteError);
  EXPECT_THROW(row->real("weight"), SqliteError);     // null
  EXPECT_EQ(row->real_or_null("weight"), std::nullopt);
  EXPECT_THROW(row->integer("note"), SqliteError);    // text is not an integer
  EXPECT_THROW(row->text("id"), SqliteError);         // an integer is not text
  // id is 1 because this is the first row of a fresh table.
  EXPECT_EQ(row->integer_or_null("id"), 1);
}

TEST_F(SqliteTest, ErrorsCarryTheExtendedCodeAndMessage) {
  db_->run("INSERT INTO items (name) VALUES (?)", {std::string("same")});
  try {
    db_->run("INSERT INTO items (name) VALUES (?)", {std::string("same")});
    ADD_FAILURE() << "duplicate accepted";
  } catch (const SqliteError& e) {
    // The code is compared whole, so the extended SQLITE_CONSTRAINT_UNIQUE must be reported, not
    // just SQLITE_CONSTRAINT.
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos) << e.what();
  }
  try {
    db_->query("SELEC 1");
    ADD_FAILURE() << "bad SQL accepted";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_ERROR);
    EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
  }
  // Too few and too many parameters both throw, as does a second statement after a semicolon; the
  // final count of 1 shows none of these calls inserted anything, the 'a' insert included.
  EXPECT_THROW(db_->run("INSERT INTO items (name) VALUES (?)", {}), SqliteError);  // unbound
  EXPECT_THROW(db_->run("INSERT INTO items (name) VALUES (?)", {std::string("a"), std::string("b")}),
               SqliteError);
  EXPECT_THROW(db_->run("INSERT INTO items (name) VALUES ('a'); DELETE FROM items"), SqliteError);
  EXPECT_THROW(db_->exec("NOT SQL"), SqliteError);
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, StatementsStepResetAndRebind) {
  // ?1 is a numbered parameter bound through index 1; an INSERT yields no row so step returns
  // false, and reset makes the statement runnable again for the next name.
  SqliteStatement insert(*db_, "INSERT INTO items (name) VALUES (?1)");
  for (const char* name : {"a", "b", "c"}) {
    insert.bind(1, std::string(name));
    EXPECT_FALSE(insert.step());
    insert.reset();
  }
  SqliteStatement select(*db_, "SELECT name FROM items ORDER BY name");
  std::string names;
  while (select.step()) names += select.row().text("name");
  EXPECT_EQ(names, "abc");
}

TEST_F(SqliteTest, TransactionCommitsOrRollsBack) {
  {
    // No transaction is open yet, so this one issues its own BEGIN; commit ends it and the
    // connection returns to autocommit.
    SqliteTransaction tx(*db_);
    EXPECT_TRUE(tx.owns());
    EXPECT_TRUE(db_->in_transaction());
    db_->run("INSERT INTO items (name) VALUES ('kept')");
    tx.commit();
  }
  EXPECT_FALSE(db_->in_transaction());
  {
    SqliteTransaction tx(*db_);
    db_->run("INSERT INTO items (name) VALUES ('dropped')");
  }  // no commit: rolled back
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(count(), 1);

  // The second insert clashes with the committed 'kept' row and throws before commit, so the
  // destructor rolls back the first insert as well and the count stays 1.
  EXPECT_THROW(
      {
        SqliteTransaction tx(*db_);
        db_->run("INSERT INTO items (name) VALUES ('also dropped')");
        db_->run("INSERT INTO items (name) VALUES ('kept')");  // unique violation
        tx.commit();
      },
      SqliteError);
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, NestedTransactionJoinsTheOuterOne) {
  // The inner transaction joins the open one, so its commit leaves the outer one running; the
  // exception then unwinds the outer one uncommitted, rolling back both inserts.
  EXPECT_THROW(
      {
        SqliteTransaction outer(*db_);
        db_->run("INSERT INTO items (name) VALUES ('outer')");
        {
          SqliteTransaction inner(*db_);
          EXPECT_FALSE(inner.owns());
          db_->run("INSERT INTO items (name) VALUES ('inner')");
          inner.commit();  // commits nothing itself
          EXPECT_TRUE(db_->in_transaction());
        }
        EXPECT_TRUE(db_->in_transaction());
        throw std::runtime_error("outer fails later");
      },
      std::runtime_error);
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(count(), 0);

  {
    // The inner transaction ends without commit, yet as a joined one it rolls nothing back; the
    // outer commit keeps its row.
    SqliteTransaction outer(*db_);
    {
      SqliteTransaction inner(*db_);
      db_->run("INSERT INTO items (name) VALUES ('inner')");
    }  // a joined transaction leaves the decision to the outer one
    EXPECT_TRUE(db_->in_transaction());
    outer.commit();
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, ImmediateTransactionHoldsTheWriteLock) {
  SqliteDatabase::OpenOptions quick;
  quick.busy_timeout_ms = 0;
  // A second connection to the same file; with a zero busy timeout its BEGIN fails at once instead
  // of waiting for the lock tx holds.
  auto other = SqliteDatabase::open(dir_ / "state.sqlite3", quick);
  SqliteTransaction tx(*db_);
  try {
    SqliteTransaction second(*other);
    ADD_FAILURE() << "two writers at once";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code() & 0xFF, SQLITE_BUSY);
  }
  // The failed constructor leaves the second connection outside any transaction.
  EXPECT_FALSE(other->in_transaction());
  // A deferred transaction only takes the lock when it writes.
  SqliteTransaction reader(*other, false);
  // In WAL mode the deferred reader can read while the first connection holds the write lock, and
  // sees no rows since nothing was inserted.
  EXPECT_TRUE(reader.owns());
  EXPECT_EQ(other->query_one("SELECT COUNT(*) AS n FROM items")->integer("n"), 0);
}

TEST_F(SqliteTest, AddColumnIfMissingMigratesOnce) {
  EXPECT_EQ(db_->table_columns("items"), (std::vector<std::string>{"id", "name", "weight", "note"}));
  EXPECT_TRUE(db_->add_column_if_missing("items", "status", "TEXT NOT NULL DEFAULT 'active'"));
  EXPECT_FALSE(db_->add_column_if_missing("items", "status", "TEXT NOT NULL DEFAULT 'active'"));
  EXPECT_FALSE(db_->add_column_if_missing("items", "STATUS", "TEXT"));  // SQLite names ignore case
  EXPECT_EQ(db_->table_columns("items").back(), "status");

  // The migration survives a reopen and existing rows get the default.
  db_->run("INSERT INTO items (name) VALUES ('x')");
  // Destroying the connection and reopening shows the new column is on disk; the row inserted
  // before reads back the declared default.
  db_.reset();
  db_ = SqliteDatabase::open(dir_ / "state.sqlite3", store_options());
  EXPECT_FALSE(db_->add_column_if_missing("items", "status", "TEXT"));
  EXPECT_EQ(db_->query_one("SELECT status FROM items")->text("status"), "active");

  // A missing table reports no columns, yet adding to it throws; a table name with a quote and a
  // column name with a space also throw, and the count of 5 shows items gained only status.
  EXPECT_TRUE(db_->table_columns("absent").empty());
  EXPECT_THROW(db_->add_column_if_missing("absent", "c", "TEXT"), SqliteError);
  EXPECT_THROW(db_->add_column_if_missing("items\" ; DROP TABLE items; --", "c", "TEXT"), SqliteError);
  EXPECT_THROW(db_->add_column_if_missing("items", "bad name", "TEXT"), SqliteError);
  EXPECT_EQ(db_->table_columns("items").size(), 5u);
}

TEST_F(SqliteTest, CachedStatementsAreReusedAfterAnErrorWithoutOldBindings) {
  const std::string insert = "INSERT INTO items (name, note) VALUES (?1, ?2)";
  db_->run(insert, {std::string("a"), std::string("first")});
  // The count after the first run is the baseline that a second run with the same text must not
  // raise.
  const std::size_t cached = db_->cached_statements();
  EXPECT_GE(cached, 1u);
  // The same text again reuses the idle statement instead of preparing another one.
  db_->run(insert, {std::string("b"), nullptr});
  EXPECT_EQ(db_->cached_statements(), cached);
  try {
    // The failing run hands its statement back after the error; the following run with the same
    // text must still succeed.
    db_->run(insert, {std::string("a"), std::string("clash")});
    FAIL() << "a duplicate name must fail";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_UNIQUE);
  }
  // The failed statement comes back usable, and a value bound earlier never leaks into it.
  EXPECT_EQ(db_->run(insert, {std::string("c"), std::string("third")}), 1);
  {
    SqliteStatement reused(*db_, insert);
    reused.bind(1, std::string("d"));  // ?2 left unbound: NULL, not "third"
    EXPECT_FALSE(reused.step());
  }
  EXPECT_TRUE(db_->query_one("SELECT note FROM items WHERE name = 'd'")->is_null("note"));
  EXPECT_EQ(db_->query_one("SELECT note FROM items WHERE name = 'c'")->text("note"), "third");
  EXPECT_EQ(count(), 4);
  // A statement stopped half way through its rows holds no read when it goes back.
  {
    // Destroyed after one step, the statement must come back reset, or TearDown's busy check would
    // flag it.
    SqliteStatement partial(*db_, "SELECT name FROM items ORDER BY name");
    ASSERT_TRUE(partial.step());
  }
  db_->exec("DELETE FROM items WHERE name = 'd'");
  EXPECT_EQ(count(), 3);
}

TEST_F(SqliteTest, TheSameTextWhileStillSteppingGetsItsOwnStatement) {
  for (const char* name : {"a", "b", "c"}) db_->run("INSERT INTO items (name) VALUES (?1)", {std::string(name)});
  const std::string select = "SELECT name FROM items WHERE name >= ?1 ORDER BY name";
  // Leaves one idle cached statement for select, so the outer statement and the inner queries
  // compete for the same text.
  db_->query(select, {std::string("a")});  // leaves one idle statement for the text
  SqliteStatement outer(*db_, select);
  outer.bind(1, std::string("a"));
  std::string pairs;
  // For each outer name n the inner query returns every name at or after n, giving aa ab ac, bb
  // bc, cc; a shared statement rebound under the outer loop would break this sequence.
  while (outer.step()) {
    const std::string name = outer.row().text("name");
    // The inner use must not reset or rebind the statement the outer loop is stepping.
    for (const auto& row : db_->query(select, {name})) pairs += name + row.text("name") + " ";
  }
  EXPECT_EQ(pairs, "aa ab ac bb bc cc ");
  {
    // Two live statements with the same text must each keep their own binding and position.
    SqliteStatement first(*db_, select);
    SqliteStatement second(*db_, select);
    first.bind(1, std::string("b"));
    second.bind(1, std::string("c"));
    ASSERT_TRUE(first.step());
    ASSERT_TRUE(second.step());
    EXPECT_EQ(first.row().text("name"), "b");
    EXPECT_EQ(second.row().text("name"), "c");
  }
  // When both end they are kept idle, so at least two are cached.
  EXPECT_GE(db_->cached_statements(), 2u);
}

TEST_F(SqliteTest, CachedStatementsFollowSchemaChanges) {
  db_->run("INSERT INTO items (name) VALUES ('a')");
  const std::string select_all = "SELECT * FROM items";
  // SELECT * expands to 4 columns at prepare time; after the ALTER the same text must report 5,
  // with the default filled into the existing row.
  EXPECT_EQ(db_->query_one(select_all)->columns().size(), 4u);
  ASSERT_TRUE(db_->add_column_if_missing("items", "colour", "TEXT DEFAULT 'red'"));
  // The cached statement is prepared again for the new schema, new column included.
  const auto row = db_->query_one(select_all);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->columns().size(), 5u);
  EXPECT_EQ(row->text("colour"), "red");
  // Dropping a table a cached statement reads is not blocked by the idle statement; the
  // statement then fails like a fresh one would.
  db_->exec("CREATE TABLE scratch (v INTEGER)");
  db_->run("INSERT INTO scratch VALUES (1)");
  EXPECT_EQ(db_->query("SELECT v FROM scratch").size(), 1u);
  db_->exec("DROP TABLE scratch");
  EXPECT_THROW(db_->query("SELECT v FROM scratch"), SqliteError);
  db_->exec("CREATE TABLE scratch (v INTEGER, w INTEGER)");
  db_->run("INSERT INTO scratch VALUES (2, 3)");
  const auto again = db_->query("SELECT v FROM scratch");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].integer("v"), 2);
}

TEST_F(SqliteTest, TheCacheStaysBoundedAndIsEmptiedOnClose) {
  // Texts built per call must not grow the cache without end.
  for (int i = 0; i < 1000; ++i) db_->query_one("SELECT " + std::to_string(i) + " AS n");
  EXPECT_LE(db_->cached_statements(), 256u);
  EXPECT_GT(db_->cached_statements(), 0u);
  // A statement still in use when the connection closes is finalized, not cached.
  auto held = std::make_unique<SqliteStatement>(*db_, "SELECT name FROM items");
  db_->close();
  EXPECT_EQ(db_->cached_statements(), 0u);
  held.reset();
  EXPECT_EQ(db_->cached_statements(), 0u);
}

TEST_F(SqliteTest, ClosedDatabaseRefusesWork) {
  // After close every call either reports the closed state or throws SqliteError, and a second
  // close does nothing.
  db_->close();
  EXPECT_FALSE(db_->is_open());
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_THROW(db_->query("SELECT 1"), SqliteError);
  EXPECT_THROW(db_->exec("SELECT 1"), SqliteError);
  db_->close();  // harmless twice
}

}  // namespace
}  // namespace talvex
