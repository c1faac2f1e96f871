/*
 * Opens and migrates the node's SQLite store and puts it behind a lock for sharing. Opening sets
 * up the connection, reads the recorded schema version once, then runs each newer entry of the
 * migration table in a transaction of its own. open_shared_store does this on the blocking pool
 * and returns a shared handle. From then on a user takes the lock, works through the guard and
 * releases the lock by dropping the guard. Closing takes the same lock and keeps it.
 */
#include "core/db.h"

#include <sqlite3.h>

#include <limits>
#include <string>

#include "core/log.h"
#include "core/runtime.h"

namespace vesk::core {

namespace asio = boost::asio;

namespace {

const Logger logger{"core::db"};

// NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
// once; the lock in SharedVeskDB sees to that. URI lets a path that begins with "file:" carry
// parameters.
constexpr int open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Legacy tables of an earlier schema.
const std::string migration_v1 =
    "DROP TABLE IF EXISTS location_pings;"
    "DROP TABLE IF EXISTS game_state;"
    "DROP TABLE IF EXISTS mesh_identities;";

// With IF NOT EXISTS, tables that are already there keep their rows. service_registry is keyed by
// destination and type together, so one destination can offer several service types, with one row
// for each.
const std::string migration_v2 = R"sql(
CREATE TABLE IF NOT EXISTS mesh_peers (
    identity_hash TEXT PRIMARY KEY,
    public_key BLOB NOT NULL,
    role TEXT NOT NULL DEFAULT 'edge',
    last_seen INTEGER NOT NULL,
    rtt_ms INTEGER,
    link_quality INTEGER,
    version TEXT
);
CREATE TABLE IF NOT EXISTS software_manifest (
    package_name TEXT PRIMARY KEY,
    current_version TEXT NOT NULL,
    latest_version TEXT,
    latest_cid TEXT,
    source_korvast TEXT,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS gateway_cache (
    destination_hash TEXT PRIMARY KEY,
    gateway_type TEXT NOT NULL,
    quon_rate_per_mb INTEGER NOT NULL,
    latency_ms INTEGER,
    bandwidth_down_kbps INTEGER,
    packet_loss_permille INTEGER,
    last_seen INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS service_registry (
    destination_hash TEXT NOT NULL,
    service_type TEXT NOT NULL,
    capabilities_json TEXT,
    quon_rate INTEGER,
    last_seen INTEGER NOT NULL,
    PRIMARY KEY (destination_hash, service_type)
);
CREATE TABLE IF NOT EXISTS crdt_state (
    key TEXT PRIMARY KEY,
    value BLOB NOT NULL,
    last_updated INTEGER NOT NULL,
    origin_node TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_peers_role ON mesh_peers(role);
CREATE INDEX IF NOT EXISTS idx_peers_last_seen ON mesh_peers(last_seen);
CREATE INDEX IF NOT EXISTS idx_gateway_last_seen ON gateway_cache(last_seen);
CREATE INDEX IF NOT EXISTS idx_service_type ON service_registry(service_type);
CREATE INDEX IF NOT EXISTS idx_crdt_updated ON crdt_state(last_updated);
)sql";

// Plain column additions cannot be made conditional: run twice, this version fails.
const std::string migration_v3 = R"sql(
ALTER TABLE software_manifest ADD COLUMN merkle_root TEXT;
ALTER TABLE software_manifest ADD COLUMN sha256_hash TEXT;
ALTER TABLE software_manifest ADD COLUMN file_size INTEGER;
ALTER TABLE software_manifest ADD COLUMN chunk_count INTEGER;
UPDATE software_manifest SET sha256_hash = latest_cid WHERE latest_cid IS NOT NULL;
CREATE TABLE IF NOT EXISTS content_chunks (
    content_root TEXT NOT NULL,
    chunk_index INTEGER NOT NULL,
    chunk_hash TEXT NOT NULL,
    chunk_offset INTEGER NOT NULL,
    chunk_size INTEGER NOT NULL,
    PRIMARY KEY (content_root, chunk_index)
);
CREATE INDEX IF NOT EXISTS idx_chunks_root ON content_chunks(content_root);
)sql";

// AUTOINCREMENT keeps SQLite from reusing a seq even after the newest rows are deleted, so a
// reader can remember the last seq it saw and ask for larger ones.
const std::string migration_v4 = R"sql(
CREATE TABLE IF NOT EXISTS vesk_apps (
    app_name TEXT PRIMARY KEY,
    version TEXT NOT NULL,
    wasm_hash TEXT NOT NULL,
    installed_at INTEGER NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS app_kv_store (
    app_name TEXT NOT NULL,
    table_name TEXT NOT NULL,
    key TEXT NOT NULL,
    value BLOB NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (app_name, table_name, key)
);
CREATE TABLE IF NOT EXISTS change_log (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    app_name TEXT NOT NULL,
    table_name TEXT NOT NULL,
    key TEXT NOT NULL,
    operation TEXT NOT NULL,
    timestamp INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_app_kv_app ON app_kv_store(app_name);
CREATE INDEX IF NOT EXISTS idx_change_log_app ON change_log(app_name);
CREATE INDEX IF NOT EXISTS idx_change_log_seq ON change_log(seq);
)sql";

// The primary key allows one pass per mac, so a second grant for the same mac has to replace or
// update the row. The index serves lookups by expiry time.
const std::string migration_v5 = R"sql(
CREATE TABLE IF NOT EXISTS hotspot_passes (
    mac TEXT PRIMARY KEY,
    ip TEXT NOT NULL,
    hostname TEXT NOT NULL DEFAULT '',
    granted_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_hotspot_expires ON hotspot_passes(expires_at);
)sql";

// One step of the schema: what to run, how to record it and what to log once it is committed.
struct Migration {
    std::uint32_t version;
    // Refers to one of the strings above instead of copying it.
    const std::string& statements;
    // Version 1 adds the one schema_version row; later versions update every row.
    const char* record;
    const char* line;
};

// Must stay in ascending order: open() walks it front to back, and later versions build on earlier
// ones, as v3 alters the software_manifest table that v2 creates. A new version goes at the end,
// and latest_schema_version in db.h must be raised by hand, because the loop does not read it.
const Migration migrations[] = {
    {1, migration_v1, "INSERT OR REPLACE INTO schema_version (version) VALUES (?1)",
     "VeskDB: Applied migration v1 (cleared legacy tables)."},
    {2, migration_v2, "UPDATE schema_version SET version = ?1",
     "VeskDB: Applied migration v2 (general mesh state schema)."},
    {3, migration_v3, "UPDATE schema_version SET version = ?1",
     "VeskDB: Applied migration v3 (Merkle tree support)."},
    {4, migration_v4, "UPDATE schema_version SET version = ?1",
     "VeskDB: Applied migration v4 (Vesk App tables)."},
    {5, migration_v5, "UPDATE schema_version SET version = ?1",
     "VeskDB: Applied migration v5 (Captive Portal hotspot passes)."},
};

// One version's statements and its version record in one transaction, so that a crash or a
// failure leaves either the whole version or none of it.
Result<void, SqliteError> apply(sqlite3* db, const Migration& migration) {
    // Immediate takes the write lock here and not at the first write, so any wait for another
    // connection happens before a statement of the version has run.
    auto transaction = Transaction::begin(db, Transaction::Mode::Immediate);
    if (!transaction) return unexpected(transaction.error());
    auto ran = exec_batch(db, migration.statements);
    // The early returns leave commit() uncalled, which keeps a half-run version out of the file.
    if (!ran) return ran;
    auto recorded = execute(db, migration.record, migration.version);
    if (!recorded) return unexpected(recorded.error());
    return transaction->commit();
}

}  // namespace

Result<VeskDB, SqliteError> VeskDB::open(const std::filesystem::path& path,
                                         const std::string& vfs) {
    auto opened = open_sqlite(path.string(), open_flags, vfs);
    if (!opened) return unexpected(opened.error());
    // From here on `store` owns the connection, so the error returns below also close it.
    VeskDB store(std::move(*opened));
    sqlite3* db = store.connection();
    sqlite3_extended_result_codes(db, 1);
    // Set before the first statement, since even the switch to WAL can meet another connection's
    // lock.
    sqlite3_busy_timeout(db, static_cast<int>(store_busy_timeout.count()));

    auto configured = exec_batch(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
    if (!configured) return unexpected(configured.error());
    logger.info("VeskDB connected successfully.");

    // Needed before the version is read and before v1, whose record statement inserts into this
    // table.
    auto created =
        exec_batch(db, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    if (!created) return unexpected(created.error());

    // Read once, before the loop. With 3 recorded, v1 to v3 are skipped and v4 and v5 run; a new
    // file reads as 0 and gets all five.
    const std::uint32_t found = store.schema_version();
    for (const auto& migration : migrations) {
        if (found >= migration.version) continue;
        auto applied = apply(db, migration);
        if (!applied) return unexpected(applied.error());
        logger.info("{}", migration.line);
    }
    return store;
}

std::uint32_t VeskDB::schema_version() const {
    // MAX over an empty table is NULL, which COALESCE turns into 0, so the query yields one row
    // even then.
    auto statement =
        Statement::prepare(db_.get(), "SELECT COALESCE(MAX(version), 0) FROM schema_version");
    if (!statement) return 0;
    auto row = statement->step();
    // SQLite columns are loosely typed: an INTEGER column can hold text, so the type is checked
    // before the value is read.
    if (!row || !*row || statement->column_type(0) != ColumnType::Integer) return 0;
    auto value = statement->column_int64(0);
    // Without the upper bound the cast would cut 4294967301 down to 5 and pass it off as a current
    // version.
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return 0;
    return static_cast<std::uint32_t>(value);
}

Result<std::int64_t, SqliteError> VeskDB::append_change(std::string_view app_name,
                                                        std::string_view table_name,
                                                        std::string_view key,
                                                        std::string_view operation) {
    // Whole seconds, the fraction cut off. The system clock can be set back, so the order of
    // changes comes from seq and not from this stamp.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // seq is left out of the column list for SQLite to assign. The texts are bound as parameters,
    // so quotes in a key need no escaping.
    return execute(db_.get(),
                   "INSERT INTO change_log (app_name, table_name, key, operation, timestamp) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   app_name, table_name, key, operation, static_cast<std::int64_t>(now));
}

asio::awaitable<SharedVeskDB::Guard> SharedVeskDB::lock() {
    auto held = co_await mutex_.lock();
    // The guard points at db_ inside this object, so it must not outlive it.
    co_return Guard(std::move(held), &db_);
}

std::optional<SharedVeskDB::Guard> SharedVeskDB::try_lock() {
    auto held = mutex_.try_lock();
    if (!held) return std::nullopt;
    return Guard(std::move(*held), &db_);
}

asio::awaitable<bool> SharedVeskDB::close(std::chrono::steady_clock::duration limit) {
    auto waiting = mutex_.lock();
    // Queues behind the current holders like any other user, so their work is finished before the
    // connection goes.
    auto held = co_await with_timeout(limit, std::move(waiting));
    if (!held) co_return false;
    // Closing checkpoints the journal into the file: syncs, off the loop.
    auto closing = run_blocking([this] { db_.close(); });
    co_await std::move(closing);
    // Kept only after the close has finished. As the guard is not released, a second close() runs
    // into its limit and returns false.
    closed_.emplace(std::move(*held));
    co_return true;
}

asio::awaitable<Result<VeskDBHandle, SqliteError>> open_shared_store(std::filesystem::path path,
                                                                     std::string vfs) {
    // The job has its own copies of both arguments, so the pool thread does not read this
    // coroutine's parameters.
    auto job = [path, vfs] { return VeskDB::open(path, vfs); };
    auto opening = run_blocking(job);
    auto opened = co_await std::move(opening);
    if (!opened) co_return unexpected(opened.error());
    co_return std::make_shared<SharedVeskDB>(std::move(*opened));
}

}  // namespace vesk::core
