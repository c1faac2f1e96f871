#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/bytes.h"
#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vesk::core {

struct SqliteClose {
    void operator()(sqlite3* db) const noexcept;
};
// One open SQLite connection; closing waits for nothing (statements are finalised first).
using SqliteHandle = std::unique_ptr<sqlite3, SqliteClose>;

// A failed SQLite call: its (extended) result code and SQLite's own message text.
class SqliteError {
public:
    SqliteError(int code, std::string text) : code_(code), text_(std::move(text)) {}
    // The connection's current message for `code` (or SQLite's generic text without one).
    static SqliteError from(sqlite3* db, int code);

    int code() const { return code_; }
    const std::string& message() const { return text_; }

private:
    int code_;
    std::string text_;
};

// Opens `path` with SQLite open flags (SQLITE_OPEN_*), through the VFS named `vfs` (the
// default one when empty). The handle is not returned on failure.
Result<SqliteHandle, SqliteError> open_sqlite(const std::string& path, int flags,
                                              const std::string& vfs = {});

// A VFS over the default one whose every file sync first waits `delay` and is counted with the
// thread it ran on, so that a test can play a slow card (an SD card's 20 ms) and see where the
// syncs ran. Returns its name; the delay of the last call holds for every file. Thread-safe.
std::string slow_sync_vfs(std::chrono::milliseconds delay);
// Runs `visit` with the thread of each sync through slow_sync_vfs so far, and clears them.
void take_slow_syncs(const std::function<void(std::thread::id)>& visit);

// Runs a batch of ';'-separated statements that return no rows of interest.
Result<void, SqliteError> exec_batch(sqlite3* db, const std::string& sql);

// The rows changed by the connection's last INSERT, UPDATE or DELETE.
std::int64_t changed_rows(sqlite3* db);

enum class ColumnType { Integer, Float, Text, Blob, Null };

// One prepared statement. Parameters are positional from 1 (?1, ?2, ...), columns from 0.
// Bound texts and blobs are copied. Belongs to one connection; not thread-safe; movable.
class Statement {
public:
    static Result<Statement, SqliteError> prepare(sqlite3* db, std::string_view sql);

    Result<void, SqliteError> bind_int64(int index, std::int64_t value);
    Result<void, SqliteError> bind(int index, double value);
    Result<void, SqliteError> bind(int index, std::string_view text);
    Result<void, SqliteError> bind(int index, const char* text) {
        return bind(index, std::string_view(text));
    }
    Result<void, SqliteError> bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    Result<void, SqliteError> bind(int index, ByteView blob);
    Result<void, SqliteError> bind(int index, std::nullptr_t);
    // Any integer; an unsigned value beyond the 64-bit signed range is refused (SQLITE_RANGE).
    template <std::integral T>
    Result<void, SqliteError> bind(int index, T value);
    // Binds the arguments to ?1, ?2, ... in order.
    template <typename... Args>
    Result<void, SqliteError> bind_all(const Args&... args);

    // Runs to the next row: true when a row is ready, false when the statement is done.
    Result<bool, SqliteError> step();
    // Makes the statement runnable again; bindings stay.
    void reset();

    int column_count() const;
    ColumnType column_type(int column) const;
    bool column_is_null(int column) const { return column_type(column) == ColumnType::Null; }
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    Bytes column_blob(int column) const;

private:
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const noexcept;
    };
    Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

// Prepares `sql`, binds `args` to ?1, ?2, ..., runs it to the end and returns the changed
// row count.
template <typename... Args>
Result<std::int64_t, SqliteError> execute(sqlite3* db, std::string_view sql, const Args&... args);

// A transaction on one connection: begun by begin(), ended by commit(); one that is
// destroyed uncommitted is rolled back. Not thread-safe; movable.
class Transaction {
public:
    enum class Mode { Deferred, Immediate };
    static Result<Transaction, SqliteError> begin(sqlite3* db, Mode mode = Mode::Deferred);

    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Result<void, SqliteError> commit();

private:
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;  // null once committed or rolled back
};

// Template bodies.

template <std::integral T>
Result<void, SqliteError> Statement::bind(int index, T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
        if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
            return unexpected(SqliteError(25 /* SQLITE_RANGE */, "integer out of range"));
        }
        return bind_int64(index, static_cast<std::int64_t>(value));
    } else {
        return bind_int64(index, static_cast<std::int64_t>(value));
    }
}

template <typename... Args>
Result<void, SqliteError> Statement::bind_all(const Args&... args) {
    Result<void, SqliteError> outcome;
    int index = 0;
    ((outcome = outcome ? bind(++index, args) : outcome), ...);
    return outcome;
}

template <typename... Args>
Result<std::int64_t, SqliteError> execute(sqlite3* db, std::string_view sql, const Args&... args) {
    auto statement = Statement::prepare(db, sql);
    if (!statement) return unexpected(statement.error());
    auto bound = statement->bind_all(args...);
    if (!bound) return unexpected(bound.error());
    for (;;) {
        auto row = statement->step();
        if (!row) return unexpected(row.error());
        if (!*row) break;
    }
    return changed_rows(db);
}

}  // namespace vesk::core
