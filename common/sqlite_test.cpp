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
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    db_ = SqliteDatabase::open(dir_ / "state.sqlite3", store_options());
    db_->exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, weight REAL, note TEXT)");
  }
  void TearDown() override {
    if (db_ && db_->is_open()) {
      // Every statement made by the wrapper has been finalized, on every path.
      EXPECT_EQ(sqlite3_next_stmt(db_->handle(), nullptr), nullptr);
    }
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static SqliteDatabase::OpenOptions store_options() {
    SqliteDatabase::OpenOptions options;
    options.journal_mode = "WAL";
    options.synchronous = "FULL";
    options.secure_delete = true;
    options.foreign_keys = true;
    return options;
  }

  std::int64_t count() { return db_->query_one("SELECT COUNT(*) AS n FROM items")->integer("n"); }

  fs::path dir_;
  std::unique_ptr<SqliteDatabase> db_;
};

TEST_F(SqliteTest, OpenAppliesTheRequestedPragmas) {
  EXPECT_EQ(db_->query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
  EXPECT_EQ(db_->query_one("PRAGMA synchronous")->integer("synchronous"), 2);
  EXPECT_EQ(db_->query_one("PRAGMA secure_delete")->integer("secure_delete"), 1);
  EXPECT_EQ(db_->query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
  EXPECT_EQ(db_->query_one("PRAGMA busy_timeout")->integer("timeout"), 5000);
}

TEST_F(SqliteTest, OpenReportsFailures) {
  try {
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
  const std::string hostile = "x'); DROP TABLE items; --";
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(db_->run("INSERT INTO items (name, weight, note) VALUES (?, ?, ?)", {hostile, 1.5, nullptr}), 1);
  const std::int64_t first = db_->last_insert_rowid();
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
  EXPECT_EQ(second->text_or_null("note"), "");

  auto big = db_->query_one("SELECT ? AS v", {std::numeric_limits<std::int64_t>::max()});
  EXPECT_EQ(big->integer("v"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(big->real("v"), static_cast<double>(std::numeric_limits<std::int64_t>::max()));

  EXPECT_EQ(db_->query("SELECT name FROM items ORDER BY id").size(), 2u);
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
  EXPECT_EQ(row->integer_or_null("id"), 1);
}

TEST_F(SqliteTest, ErrorsCarryTheExtendedCodeAndMessage) {
  db_->run("INSERT INTO items (name) VALUES (?)", {std::string("same")});
  try {
    db_->run("INSERT INTO items (name) VALUES (?)", {std::string("same")});
    ADD_FAILURE() << "duplicate accepted";
  } catch (const SqliteError& e) {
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
  EXPECT_THROW(db_->run("INSERT INTO items (name) VALUES (?)", {}), SqliteError);  // unbound
  EXPECT_THROW(db_->run("INSERT INTO items (name) VALUES (?)", {std::string("a"), std::string("b")}),
               SqliteError);
  EXPECT_THROW(db_->run("INSERT INTO items (name) VALUES ('a'); DELETE FROM items"), SqliteError);
  EXPECT_THROW(db_->exec("NOT SQL"), SqliteError);
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, StatementsStepResetAndRebind) {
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
  auto other = SqliteDatabase::open(dir_ / "state.sqlite3", quick);
  SqliteTransaction tx(*db_);
  try {
    SqliteTransaction second(*other);
    ADD_FAILURE() << "two writers at once";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code() & 0xFF, SQLITE_BUSY);
  }
  EXPECT_FALSE(other->in_transaction());
  // A deferred transaction only takes the lock when it writes.
  SqliteTransaction reader(*other, false);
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
  db_.reset();
  db_ = SqliteDatabase::open(dir_ / "state.sqlite3", store_options());
  EXPECT_FALSE(db_->add_column_if_missing("items", "status", "TEXT"));
  EXPECT_EQ(db_->query_one("SELECT status FROM items")->text("status"), "active");

  EXPECT_TRUE(db_->table_columns("absent").empty());
  EXPECT_THROW(db_->add_column_if_missing("absent", "c", "TEXT"), SqliteError);
  EXPECT_THROW(db_->add_column_if_missing("items\" ; DROP TABLE items; --", "c", "TEXT"), SqliteError);
  EXPECT_THROW(db_->add_column_if_missing("items", "bad name", "TEXT"), SqliteError);
  EXPECT_EQ(db_->table_columns("items").size(), 5u);
}

TEST_F(SqliteTest, ClosedDatabaseRefusesWork) {
  db_->close();
  EXPECT_FALSE(db_->is_open());
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_THROW(db_->query("SELECT 1"), SqliteError);
  EXPECT_THROW(db_->exec("SELECT 1"), SqliteError);
  db_->close();  // harmless twice
}

}  // namespace
}  // namespace talvex
