/*
 * Exercises the SQLite wrapper on in-memory databases, a fresh one for each test, so no test sees
 * another's tables. Values go in through bound statements and come back by column, failures are
 * compared with SQLite's own codes and texts, and transactions are judged by the rows that remain.
 * Statements and transactions work on the raw connection pointer, so each test declares the
 * database handle first and it is destroyed last.
 */
#include "core/sqlite.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vesk::core {
namespace {

// The database lives only as long as the returned handle. A failed open throws, which fails the
// calling test at once.
SqliteHandle memory_db() {
    auto db = open_sqlite(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) throw std::runtime_error(db.error().message());
    // Makes errors carry the precise code, such as SQLITE_CONSTRAINT_PRIMARYKEY, where the basic
    // one is just SQLITE_CONSTRAINT.
    sqlite3_extended_result_codes(db->get(), 1);
    return std::move(*db);
}

TEST(SqliteStatement, RoundTripsEveryColumnType) {
    auto db = memory_db();
    // The column declares no type, so SQLite converts nothing and each value keeps the storage
    // class it was bound with.
    ASSERT_TRUE(exec_batch(db.get(), "CREATE TABLE t (v)"));
    // The explicit length keeps the NUL and the `b` after it; built from the bare literal, the
    // string would end at `a`.
    const std::string text_with_nul("a\0b", 3);
    const Bytes blob{0x00, 0xff, 0x10};
    auto insert = Statement::prepare(db.get(), "INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(insert);
    // One statement serves all the inserts, so it is reset before each new bind: SQLite refuses to
    // bind to a statement that has been stepped and not reset. An INSERT yields no row, hence the
    // false step. A failed ASSERT leaves only this lambda, not the test.
    auto put = [&](auto value) {
        insert->reset();
        ASSERT_TRUE(insert->bind(1, value));
        auto done = insert->step();
        ASSERT_TRUE(done);
        EXPECT_FALSE(*done);
    };
    put(std::int64_t{-5});
    // Above 2147483647, so a bind that narrowed to a signed 32-bit integer would read back
    // negative.
    put(std::uint32_t{4'000'000'000u});
    put(2.5);
    put(std::string_view(text_with_nul));
    put(ByteView(blob));
    put(ByteView{});  // an empty blob stays a blob, not NULL
    put(nullptr);

    // Rowids grow with each insert here, so rows come back in the order of the put() calls and can
    // be matched by position.
    auto select = Statement::prepare(db.get(), "SELECT v FROM t ORDER BY rowid");
    ASSERT_TRUE(select);
    std::vector<ColumnType> types;
    while (*select->step()) types.push_back(select->column_type(0));
    EXPECT_EQ(types, (std::vector<ColumnType>{ColumnType::Integer, ColumnType::Integer,
                                              ColumnType::Float, ColumnType::Text, ColumnType::Blob,
                                              ColumnType::Blob, ColumnType::Null}));

    // Rewinds for a second pass that reads values. It stops after the first blob; the empty blob
    // and the NULL are covered by their types above.
    select->reset();
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_int64(0), -5);
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_int64(0), 4'000'000'000);
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_double(0), 2.5);
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_text(0), text_with_nul);
    ASSERT_TRUE(*select->step());
    EXPECT_EQ(select->column_blob(0), blob);
}

// SQLite integers are signed 64-bit. The largest signed value still binds, while the largest
// unsigned one would turn into -1 if it were merely reinterpreted, so it must be refused.
TEST(SqliteStatement, RefusesUnsignedValuesBeyondTheSignedRange) {
    auto db = memory_db();
    auto statement = Statement::prepare(db.get(), "SELECT ?1");
    ASSERT_TRUE(statement);
    EXPECT_TRUE(statement->bind(1, std::uint64_t{std::numeric_limits<std::int64_t>::max()}));
    auto refused = statement->bind(1, std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), SQLITE_RANGE);
}

TEST(SqliteExecute, BindsInOrderAndCountsChangedRows) {
    auto db = memory_db();
    ASSERT_TRUE(exec_batch(db.get(),
                           "CREATE TABLE t (k TEXT, n INTEGER);"
                           "INSERT INTO t VALUES ('a', 1), ('b', 1), ('c', 2);"));
    // Swapped arguments would look for n = 'x' and change nothing; the count of 2 shows that 1
    // reached ?2.
    auto changed = execute(db.get(), "UPDATE t SET k = ?1 WHERE n = ?2", "x", 1);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 2);
    // Matching no row is a success with a count of zero, not an error.
    auto none = execute(db.get(), "DELETE FROM t WHERE n = ?1", 9);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0);
}

TEST(SqliteErrors, CarryTheCodeAndSqlitesMessage) {
    auto db = memory_db();
    ASSERT_TRUE(
        exec_batch(db.get(), "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
    ASSERT_TRUE(execute(db.get(), "INSERT INTO t VALUES (?1, ?2)", 1, "a"));

    auto syntax = Statement::prepare(db.get(), "SELEKT 1");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().message(), "near \"SELEKT\": syntax error");

    auto duplicate = execute(db.get(), "INSERT INTO t VALUES (?1, ?2)", 1, "b");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().code(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(duplicate.error().message(), "UNIQUE constraint failed: t.id");

    // The first insert is valid and the second breaks the constraint, so a batch must report a
    // failure that comes after a statement that worked.
    auto batch =
        exec_batch(db.get(), "INSERT INTO t VALUES (2, 'b'); INSERT INTO t VALUES (3, NULL)");
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message(), "NOT NULL constraint failed: t.name");

    // SQLITE_OPEN_CREATE creates a file but not its directory, so this open fails, and the message
    // adds the system's reason in brackets.
    auto missing =
        open_sqlite("/nonexistent-dir/x.sqlite", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "unable to open database file (No such file or directory)");
}

// The first scope ends without commit(), so its row 1 must vanish, while the second keeps row 2.
// SQLite does not nest BEGIN, so the second begin() also shows that the first transaction has
// ended.
TEST(SqliteTransaction, RollsBackUnlessCommitted) {
    auto db = memory_db();
    ASSERT_TRUE(exec_batch(db.get(), "CREATE TABLE t (n INTEGER)"));
    {
        auto dropped = Transaction::begin(db.get());
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(execute(db.get(), "INSERT INTO t VALUES (1)"));
    }
    {
        auto kept = Transaction::begin(db.get(), Transaction::Mode::Immediate);
        ASSERT_TRUE(kept);
        ASSERT_TRUE(execute(db.get(), "INSERT INTO t VALUES (2)"));
        ASSERT_TRUE(kept->commit());
    }
    // Joins the remaining values into one text: "1,2" would mean that the rollback did not happen.
    auto rows = Statement::prepare(db.get(), "SELECT group_concat(n) FROM t");
    ASSERT_TRUE(rows && *rows->step());
    EXPECT_EQ(rows->column_text(0), "2");
    EXPECT_NE(sqlite3_get_autocommit(db.get()), 0);  // no transaction left open
}

}  // namespace
}  // namespace vesk::core
