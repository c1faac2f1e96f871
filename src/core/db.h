#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async_mutex.h"
#include "core/result.h"
#include "core/sqlite.h"

namespace vesk::core {

// The schema version that open() brings a store up to.
inline constexpr std::uint32_t latest_schema_version = 5;
// How long a statement retries when another connection holds the file's lock.
inline constexpr std::chrono::milliseconds store_busy_timeout{5000};

// The node's SQLite store: exactly one connection, write-ahead journal and foreign keys on.
// Not thread-safe by itself: the node shares it as a VeskDBHandle, whose lock serialises all
// use. Movable, not copyable.
class VeskDB {
public:
    // Opens (creating when missing), configures and migrates the store at `path` up to
    // latest_schema_version, logging each step. Each version's statements and its
    // schema_version row commit together. Fails with the first statement's SQLite error; the
    // connection is then closed and the versions committed before it stay. Blocking: migrations
    // may take a while, so run it on the blocking pool (open_shared_store does). `vfs` names
    // the SQLite VFS to go through (slow_sync_vfs, in tests); empty for the default.
    static Result<VeskDB, SqliteError> open(const std::filesystem::path& path,
                                            const std::string& vfs = {});

    // The largest recorded schema version, 0 when none; any store error (missing table, a
    // value that is no 32-bit unsigned number) reads as 0.
    std::uint32_t schema_version() const;

    // Records one app write or delete in change_log, stamped with the current Unix time in
    // seconds; `operation` is "insert", "update" or "delete". Returns the rows inserted (1).
    Result<std::int64_t, SqliteError> append_change(std::string_view app_name,
                                                    std::string_view table_name,
                                                    std::string_view key,
                                                    std::string_view operation);

    // The connection, for the statements of the services that own their tables.
    sqlite3* connection() const { return db_.get(); }

    // Closes the connection; SQLite then checkpoints the journal into the database file and
    // removes the -wal and -shm files. connection() is null afterwards.
    void close() { db_.reset(); }

private:
    explicit VeskDB(SqliteHandle db) : db_(std::move(db)) {}

    SqliteHandle db_;
};

// The store as the node shares it: one VeskDB behind one AsyncMutex. A user holds the lock for
// one unit of work (one envelope, one digest, one app command) and may co_await while holding
// it. Waiters are served in arrival order. lock() may be called from any task; keep the
// handle alive while a guard is held. Every statement may wait on the disk (a sync takes tens
// of milliseconds on a card): a holder on an event loop runs them with run_blocking, the lock
// held, so that the loop's other connections go on meanwhile.
class SharedVeskDB {
public:
    // Gives access to the store while the lock is held; moving hands the lock on.
    class Guard {
    public:
        VeskDB& operator*() const { return *db_; }
        VeskDB* operator->() const { return db_; }
        sqlite3* connection() const { return db_->connection(); }

    private:
        friend class SharedVeskDB;
        Guard(AsyncMutex::Guard lock, VeskDB* db) : lock_(std::move(lock)), db_(db) {}
        AsyncMutex::Guard lock_;
        VeskDB* db_;
    };

    explicit SharedVeskDB(VeskDB db) : db_(std::move(db)) {}
    SharedVeskDB(const SharedVeskDB&) = delete;
    SharedVeskDB& operator=(const SharedVeskDB&) = delete;

    boost::asio::awaitable<Guard> lock();
    // The lock when it is free right now (for callers that must not wait).
    std::optional<Guard> try_lock();

    // At shutdown: waits (at most `limit`) for the holders before it, then closes the store
    // for good. The lock stays taken, so a later lock() waits until the process ends and
    // nobody reaches the closed connection. False when the store was still in use at the limit
    // (it is then left open).
    boost::asio::awaitable<bool> close(std::chrono::steady_clock::duration limit);

private:
    AsyncMutex mutex_;
    VeskDB db_;
    std::optional<AsyncMutex::Guard> closed_;  // the lock, kept once closed
};

using VeskDBHandle = std::shared_ptr<SharedVeskDB>;

// VeskDB::open on the blocking pool, wrapped in the shared handle.
boost::asio::awaitable<Result<VeskDBHandle, SqliteError>> open_shared_store(
    std::filesystem::path path, std::string vfs = {});

}  // namespace vesk::core
