/*
 * Runs VeskDB against real SQLite files in temporary directories and checks what it leaves on
 * disk, what it logs and which errors it returns. Most tests follow one path: prepare a file over
 * a plain connection, open it through VeskDB, then compare query results as joined text. Stores at
 * an older schema version are made by running the real migrations and stopping them with triggers,
 * so the fixtures need no second copy of the schema. The later tests cover version reading, the
 * change log and the lock around a shared store.
 */
#include "core/db.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace vesk::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Index i holds the line for version i + 1, so a store already at version n should log the entries
// from begin() + n onwards.
const std::vector<std::string> migration_lines = {
    "VeskDB: Applied migration v1 (cleared legacy tables).",
    "VeskDB: Applied migration v2 (general mesh state schema).",
    "VeskDB: Applied migration v3 (Merkle tree support).",
    "VeskDB: Applied migration v4 (Vesk App tables).",
    "VeskDB: Applied migration v5 (Captive Portal hotspot passes).",
};

// A plain connection for preparing fixtures and looking inside, as another program would.
SqliteHandle raw(const fs::path& path) {
    // The create flag lets a test lay down tables or triggers in a file that VeskDB has not opened
    // yet.
    auto db = open_sqlite(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) throw std::runtime_error(db.error().message());
    // Waits up to five seconds for a lock held by another connection, where SQLite would otherwise
    // report busy at once.
    sqlite3_busy_timeout(db->get(), 5000);
    // Moves the handle out of the result, so the caller owns the connection. Several tests keep it
    // in an inner block to limit its life to the fixture step.
    return std::move(*db);
}

// Throws on failure, so a broken fixture stops the test with the SQL in the message and does not
// surface later as a puzzling mismatch.
void run(sqlite3* db, const std::string& sql) {
    auto ran = exec_batch(db, sql);
    if (!ran) throw std::runtime_error(ran.error().message() + " in " + sql);
}

// Every row of a query, columns joined by '|'.
std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
    auto statement = Statement::prepare(db, sql);
    if (!statement) throw std::runtime_error(statement.error().message());
    std::vector<std::string> out;
    // A query without matches skips the loop and gives an empty vector, which has_table and
    // several tests rely on.
    while (*statement->step()) {
        std::string row;
        for (int i = 0; i < statement->column_count(); ++i) {
            if (i > 0) row += '|';
            // A null column becomes the word NULL, which keeps it apart from an empty string in
            // the expected values.
            row += statement->column_is_null(i) ? "NULL" : statement->column_text(i);
        }
        out.push_back(row);
    }
    return out;
}

// The name is pasted into the SQL between quotes, so it must not contain a single quote itself.
bool has_table(sqlite3* db, const std::string& name) {
    return !rows(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'")
                .empty();
}

// Makes a store that the node left at `version`: the real migrations run, and a trigger stops
// the next one at its version record.
void make_store_at(const fs::path& path, std::uint32_t version) {
    testing::LogCapture quiet;  // call before a test's own capture
    {
        auto db = raw(path);
        // A trigger needs its table to exist, so the version table is made here, ahead of VeskDB.
        // It starts without a row, which counts as version 0.
        run(db.get(), "CREATE TABLE schema_version (version INTEGER NOT NULL)");
        // Guarding both statements means the fixture works whether a migration inserts its version
        // record or updates the existing one.
        for (const char* event : {"INSERT", "UPDATE"}) {
            // With version 2, the records for 1 and 2 pass and writing 3 aborts with the message
            // 'stop'. With version 0 even the first record is refused, and with the latest version
            // the triggers never fire.
            run(db.get(),
                fmt::format("CREATE TRIGGER stop_{0} BEFORE {0} ON schema_version "
                            "WHEN NEW.version > {1} BEGIN SELECT RAISE(ABORT, 'stop'); END",
                            event, version));
        }
    }
    auto opened = VeskDB::open(path);
    // Below the latest version, the open has to fail with exactly 'stop'. Success or another error
    // means the store is not at the version the test asked for.
    if (version < latest_schema_version && (opened || opened.error().message() != "stop")) {
        throw std::runtime_error("fixture did not stop at its version");
    }
    auto db = raw(path);
    // The triggers are stored in the database file, so they would also block the migrations of the
    // test's own open.
    run(db.get(), "DROP TRIGGER stop_INSERT; DROP TRIGGER stop_UPDATE");
}

TEST(VeskDBOpen, NewFileGetsEveryVersionInOrder) {
    TempDir dir;
    testing::LogCapture capture;
    auto store = VeskDB::open(dir.file("veskdb.sqlite"));
    ASSERT_TRUE(store) << store.error().message();

    // The connection line comes before the migration lines, and the comparison is exact, so an
    // extra, missing or reordered message fails the test.
    std::vector<std::string> expected{"VeskDB connected successfully."};
    expected.insert(expected.end(), migration_lines.begin(), migration_lines.end());
    EXPECT_EQ(capture.messages(), expected);
    for (const auto& line : capture.lines())
        EXPECT_TRUE(line.starts_with("INFO vesk_node::core::db: ")) << line;
    EXPECT_EQ(store->schema_version(), 5u);
    // A single row holding 5 shows that the versions replace one record and do not add a row each.
    EXPECT_EQ(rows(store->connection(), "SELECT version FROM schema_version"),
              std::vector<std::string>{"5"});
}

TEST(VeskDBOpen, ConnectionSettings) {
    TempDir dir;
    auto store = VeskDB::open(dir.file("veskdb.sqlite"));
    ASSERT_TRUE(store);
    // The foreign key and busy timeout settings belong to a connection, not to the file, so they
    // have to be read through the store's own connection.
    sqlite3* db = store->connection();
    EXPECT_EQ(rows(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(rows(db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
    EXPECT_EQ(rows(db, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
    // Checked while the store is open, because SQLite normally deletes the write-ahead log when
    // the last connection closes.
    EXPECT_TRUE(fs::exists(dir.file("veskdb.sqlite-wal")));
}

TEST(VeskDBOpen, CreatesTheWholeSchema) {
    TempDir dir;
    auto store = VeskDB::open(dir.file("veskdb.sqlite"));
    ASSERT_TRUE(store);
    sqlite3* db = store->connection();

    // name type notnull default pk, per column.
    const std::map<std::string, std::vector<std::string>> tables = {
        {"schema_version", {"version|INTEGER|1|NULL|0"}},
        {"mesh_peers",
         {"identity_hash|TEXT|0|NULL|1", "public_key|BLOB|1|NULL|0", "role|TEXT|1|'edge'|0",
          "last_seen|INTEGER|1|NULL|0", "rtt_ms|INTEGER|0|NULL|0", "link_quality|INTEGER|0|NULL|0",
          "version|TEXT|0|NULL|0"}},
        {"software_manifest",
         {"package_name|TEXT|0|NULL|1", "current_version|TEXT|1|NULL|0",
          "latest_version|TEXT|0|NULL|0", "latest_cid|TEXT|0|NULL|0",
          "source_korvast|TEXT|0|NULL|0", "updated_at|INTEGER|1|NULL|0",
          "merkle_root|TEXT|0|NULL|0", "sha256_hash|TEXT|0|NULL|0", "file_size|INTEGER|0|NULL|0",
          "chunk_count|INTEGER|0|NULL|0"}},
        {"gateway_cache",
         {"destination_hash|TEXT|0|NULL|1", "gateway_type|TEXT|1|NULL|0",
          "quon_rate_per_mb|INTEGER|1|NULL|0", "latency_ms|INTEGER|0|NULL|0",
          "bandwidth_down_kbps|INTEGER|0|NULL|0", "packet_loss_permille|INTEGER|0|NULL|0",
          "last_seen|INTEGER|1|NULL|0"}},
        {"service_registry",
         {"destination_hash|TEXT|1|NULL|1", "service_type|TEXT|1|NULL|2",
          "capabilities_json|TEXT|0|NULL|0", "quon_rate|INTEGER|0|NULL|0",
          "last_seen|INTEGER|1|NULL|0"}},
        {"crdt_state",
         {"key|TEXT|0|NULL|1", "value|BLOB|1|NULL|0", "last_updated|INTEGER|1|NULL|0",
          "origin_node|TEXT|1|NULL|0"}},
        {"content_chunks",
         {"content_root|TEXT|1|NULL|1", "chunk_index|INTEGER|1|NULL|2", "chunk_hash|TEXT|1|NULL|0",
          "chunk_offset|INTEGER|1|NULL|0", "chunk_size|INTEGER|1|NULL|0"}},
        {"vesk_apps",
         {"app_name|TEXT|0|NULL|1", "version|TEXT|1|NULL|0", "wasm_hash|TEXT|1|NULL|0",
          "installed_at|INTEGER|1|NULL|0", "enabled|INTEGER|1|1|0"}},
        {"app_kv_store",
         {"app_name|TEXT|1|NULL|1", "table_name|TEXT|1|NULL|2", "key|TEXT|1|NULL|3",
          "value|BLOB|1|NULL|0", "updated_at|INTEGER|1|NULL|0"}},
        {"change_log",
         {"seq|INTEGER|0|NULL|1", "app_name|TEXT|1|NULL|0", "table_name|TEXT|1|NULL|0",
          "key|TEXT|1|NULL|0", "operation|TEXT|1|NULL|0", "timestamp|INTEGER|1|NULL|0"}},
        {"hotspot_passes",
         {"mac|TEXT|0|NULL|1", "ip|TEXT|1|NULL|0", "hostname|TEXT|1|''|0",
          "granted_at|INTEGER|1|NULL|0", "expires_at|INTEGER|1|NULL|0"}},
    };
    std::vector<std::string> names;
    for (const auto& [table, columns] : tables) {
        SCOPED_TRACE(table);
        names.push_back(table);
        // The pk field is the column's place in the primary key, counted from 1, with 0 for other
        // columns: app_kv_store has 1, 2 and 3 for its three key columns. Defaults come back as
        // SQL text, so 'edge' keeps its quotes. A TEXT primary key shows notnull 0 unless it is
        // declared NOT NULL, since SQLite does not imply it.
        EXPECT_EQ(
            rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                         table + "')"),
            columns);
    }
    names.push_back("sqlite_sequence");  // change_log's AUTOINCREMENT
    // The map already yields its names in order, but sqlite_sequence was appended last and belongs
    // between software_manifest and vesk_apps. The full comparison also catches tables that nobody
    // listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), names);

    // Indexes that SQLite makes itself for primary keys have no SQL text and are filtered out.
    // Ordering by rowid lists the rest in the order they were created, and group_concat would join
    // the columns of a wider index with commas.
    EXPECT_EQ(
        rows(db,
             "SELECT m.name, m.tbl_name, group_concat(i.name) FROM sqlite_master m, "
             "pragma_index_info(m.name) i WHERE m.type = 'index' AND m.sql IS NOT NULL "
             "GROUP BY m.name ORDER BY m.rowid"),
        (std::vector<std::string>{
            "idx_peers_role|mesh_peers|role", "idx_peers_last_seen|mesh_peers|last_seen",
            "idx_gateway_last_seen|gateway_cache|last_seen",
            "idx_service_type|service_registry|service_type",
            "idx_crdt_updated|crdt_state|last_updated",
            "idx_chunks_root|content_chunks|content_root", "idx_app_kv_app|app_kv_store|app_name",
            "idx_change_log_app|change_log|app_name", "idx_change_log_seq|change_log|seq",
            "idx_hotspot_expires|hotspot_passes|expires_at"}));
}

TEST(VeskDBOpen, MigratesFromEachEarlierVersion) {
    // Both ends are included: version 0 must run all five migrations, and the latest version must
    // run none and log only the connection line.
    for (std::uint32_t version = 0; version <= latest_schema_version; ++version) {
        SCOPED_TRACE(version);
        TempDir dir;
        const auto path = dir.file("veskdb.sqlite");
        make_store_at(path, version);
        {
            auto db = raw(path);
            // At version 0 the table is empty and MAX gives null, which COALESCE turns into 0.
            EXPECT_EQ(rows(db.get(), "SELECT COALESCE(MAX(version), 0) FROM schema_version"),
                      std::vector<std::string>{std::to_string(version)});
        }

        testing::LogCapture capture;
        auto store = VeskDB::open(path);
        ASSERT_TRUE(store) << store.error().message();
        std::vector<std::string> expected{"VeskDB connected successfully."};
        // For version 3 this skips the first three lines and expects those for v4 and v5.
        expected.insert(expected.end(), migration_lines.begin() + version, migration_lines.end());
        EXPECT_EQ(capture.messages(), expected);
        EXPECT_EQ(store->schema_version(), 5u);
        EXPECT_EQ(rows(store->connection(), "SELECT version FROM schema_version"),
                  std::vector<std::string>{"5"});
        EXPECT_TRUE(has_table(store->connection(), "hotspot_passes"));
    }
}

TEST(VeskDBOpen, KeepsAContentCopyAcrossVersionThree) {
    TempDir dir;
    const auto path = dir.file("veskdb.sqlite");
    make_store_at(path, 2);
    {
        auto db = raw(path);
        // Version 3 adds sha256_hash and fills it from latest_cid. Row a must end up with 'cid-a'
        // in it, while row b has no cid and must stay null.
        run(db.get(),
            "INSERT INTO software_manifest (package_name, current_version, latest_cid, "
            "updated_at) VALUES ('a', '1', 'cid-a', 1), ('b', '1', NULL, 1)");
    }
    auto store = VeskDB::open(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(rows(store->connection(),
                   "SELECT package_name, sha256_hash FROM software_manifest ORDER BY package_name"),
              (std::vector<std::string>{"a|cid-a", "b|NULL"}));
}

TEST(VeskDBOpen, DropsLegacyTables) {
    TempDir dir;
    const auto path = dir.file("veskdb.sqlite");
    {
        auto db = raw(path);
        // There is no version table here, so the file is treated as version 0 and version 1 runs
        // its cleanup. The keep_me table shows that other tables survive it.
        run(db.get(),
            "CREATE TABLE location_pings (x); CREATE TABLE game_state (x);"
            "CREATE TABLE mesh_identities (x); CREATE TABLE keep_me (x)");
    }
    auto store = VeskDB::open(path);
    ASSERT_TRUE(store);
    for (const char* gone : {"location_pings", "game_state", "mesh_identities"}) {
        EXPECT_FALSE(has_table(store->connection(), gone)) << gone;
    }
    EXPECT_TRUE(has_table(store->connection(), "keep_me"));
}

TEST(VeskDBOpen, LeavesNewerStoresAlone) {
    TempDir dir;
    const auto path = dir.file("veskdb.sqlite");
    {
        auto db = raw(path);
        // Version 7 is above the latest known 5. The open must succeed without migrating, so
        // mesh_peers is not created and the stored 7 is reported unchanged.
        run(db.get(),
            "CREATE TABLE schema_version (version INTEGER NOT NULL);"
            "INSERT INTO schema_version VALUES (7)");
    }
    testing::LogCapture capture;
    auto store = VeskDB::open(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"VeskDB connected successfully."});
    EXPECT_EQ(store->schema_version(), 7u);
    EXPECT_FALSE(has_table(store->connection(), "mesh_peers"));
}

TEST(VeskDBOpen, AFailedVersionLeavesNothingBehind) {
    // Version 3 fails at its version record: its columns and table must not stay.
    TempDir dir;
    const auto path = dir.file("veskdb.sqlite");
    make_store_at(path, 2);
    {
        auto db = raw(path);
        // The store at version 2 already has its record, so version 3 arrives as an update.
        // RAISE(ABORT) undoes only the failing statement; the earlier column and table changes
        // disappear only if the whole version is rolled back.
        run(db.get(),
            "CREATE TRIGGER refuse BEFORE UPDATE ON schema_version WHEN NEW.version = 3 "
            "BEGIN SELECT RAISE(ABORT, 'disk went away'); END");
    }
    auto failed = VeskDB::open(path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "disk went away");
    {
        auto db = raw(path);
        EXPECT_EQ(rows(db.get(), "SELECT version FROM schema_version"),
                  std::vector<std::string>{"2"});
        EXPECT_FALSE(has_table(db.get(), "content_chunks"));
        EXPECT_TRUE(rows(db.get(),
                         "SELECT 1 FROM pragma_table_info('software_manifest') "
                         "WHERE name = 'merkle_root'")
                        .empty());
        // The trigger lives in the file and would refuse the retry too. That retry also depends on
        // the rollback, since a leftover merkle_root column would make version 3 fail as a
        // duplicate.
        run(db.get(), "DROP TRIGGER refuse");
    }
    auto retried = VeskDB::open(path);
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(retried->schema_version(), 5u);
}

// Registered in the crashing child only: ends the process in the middle of a migration.
int add_crash_function(sqlite3* db, char**, const sqlite3_api_routines*) {
    // _exit ends the process without destructors or exit handlers, so SQLite gets no chance to
    // roll back or close the file. The code 77 differs from the 0 used when the open returns.
    auto crash = [](sqlite3_context*, int, sqlite3_value**) { ::_exit(77); };
    return sqlite3_create_function(db, "vesk_test_crash", 0, SQLITE_UTF8, nullptr, crash, nullptr,
                                   nullptr);
}

TEST(VeskDBOpen, RecoversFromACrashInsideAVersion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const auto path = dir.file("veskdb.sqlite");
    make_store_at(path, 2);
    {
        // SQLite does not look up the function when the trigger is created, so this connection can
        // store a call to a function it does not have.
        auto db = raw(path);
        // Fires after version 3's column additions, before its commit.
        run(db.get(),
            "CREATE TRIGGER crash BEFORE UPDATE ON schema_version WHEN NEW.version = 3 "
            "BEGIN SELECT vesk_test_crash(); END");
    }
    EXPECT_EXIT(
        {
            sqlite3_auto_extension(reinterpret_cast<void (*)()>(&add_crash_function));
            (void)VeskDB::open(path);
            ::_exit(0);
        },
        ::testing::ExitedWithCode(77), "");
    {
        auto db = raw(path);
        // The function is not registered in this process, so with the trigger in place the update
        // to version 3 would fail.
        run(db.get(), "DROP TRIGGER crash");
    }
    testing::LogCapture capture;
    auto store = VeskDB::open(path);
    ASSERT_TRUE(store) << store.error().message();
    // The store's last recorded version is 2, so indexes 2 to 4 are expected, the lines for
    // versions 3 to 5.
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"VeskDB connected successfully.", migration_lines[2],
                                        migration_lines[3], migration_lines[4]}));
}

TEST(VeskDBOpen, FailsWithTheSqliteError) {
    TempDir dir;
    // Each case builds its own file in prepare, which runs just before the open and returns the
    // path to try.
    struct Case {
        std::string_view name;
        std::function<fs::path()> prepare;
        std::string message;
    };
    const Case cases[] = {
        {"directory missing", [&] { return dir.file("missing") / "veskdb.sqlite"; },
         "unable to open database file (No such file or directory)"},
        {"not a database",
         [&] {
             // The stream is a temporary, so it is flushed and closed at the end of this
             // statement, before the path is handed back.
             std::ofstream(dir.file("junk.sqlite")) << std::string(4096, 'x');
             return dir.file("junk.sqlite");
         },
         "file is not a database"},
        {"version 3 columns already present",
         [&] {
             auto path = dir.file("v2.sqlite");
             make_store_at(path, 2);
             auto db = raw(path);
             // The record still says 2, so version 3 runs and tries to add the column again.
             // Migrations go by the version record, not by the columns they find.
             run(db.get(), "ALTER TABLE software_manifest ADD COLUMN merkle_root TEXT");
             return path;
         },
         "duplicate column name: merkle_root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = c.prepare();
        auto store = VeskDB::open(path);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().message(), c.message);
    }
}

TEST(VeskDBOpen, WaitsForAnotherWriterToFinish) {
    TempDir dir;
    const auto path = dir.file("veskdb.sqlite");
    make_store_at(path, 4);
    auto other = raw(path);
    // BEGIN IMMEDIATE takes the write lock straight away, without any change being written.
    run(other.get(), "BEGIN IMMEDIATE");
    std::thread release([&] {
        // 200 ms is long enough for the open to meet the lock and far below the store's busy
        // timeout of 5000 ms.
        std::this_thread::sleep_for(200ms);
        run(other.get(), "COMMIT");
    });
    auto store = VeskDB::open(path);  // version 5 needs the write lock
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the process.
    release.join();
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(store->schema_version(), 5u);
}

TEST(VeskDBSchemaVersion, ReadsZeroForWhatIsNoVersion) {
    struct Case {
        std::string_view name;
        std::string insert;
        std::uint32_t expected;
    };
    // The inserts add a row beside the existing 5. So 9 wins as the larger value, 4294967296 is
    // one more than 32 bits can hold, and 'abc' stays text in the INTEGER column and sorts above
    // every number. The last two must read as 0, not fall back to 5.
    const Case cases[] = {
        {"largest wins", "INSERT INTO schema_version VALUES (9)", 9},
        {"beyond 32 bits", "INSERT INTO schema_version VALUES (4294967296)", 0},
        {"a text", "INSERT INTO schema_version VALUES ('abc')", 0},
        {"table gone", "DROP TABLE schema_version", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto store = VeskDB::open(dir.file("veskdb.sqlite"));
        ASSERT_TRUE(store);
        // The table changes after the open, so the expected values also show that schema_version
        // reads the database at each call.
        run(store->connection(), c.insert);
        EXPECT_EQ(store->schema_version(), c.expected);
    }
}

TEST(VeskDBAppendChange, RecordsOneRowPerChangeInOrder) {
    TempDir dir;
    auto store = VeskDB::open(dir.file("veskdb.sqlite"));
    ASSERT_TRUE(store);
    // Whole seconds taken before and after the calls bracket the stored timestamps. The bounds are
    // inclusive because everything may happen within one second.
    auto before = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto first = store->append_change("chat", "messages", "k1", "insert");
    auto second = store->append_change("chat", "messages", "k1", "delete");
    auto after = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    ASSERT_TRUE(first && second);
    // The result is the number of rows written, not the sequence number: the second call also
    // returns 1, although its row has seq 2.
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(*second, 1);
    EXPECT_EQ(rows(store->connection(),
                   "SELECT seq, app_name, table_name, key, operation FROM change_log ORDER BY seq"),
              (std::vector<std::string>{"1|chat|messages|k1|insert", "2|chat|messages|k1|delete"}));
    auto stamps = rows(store->connection(), "SELECT timestamp FROM change_log");
    for (const auto& stamp : stamps) {
        EXPECT_GE(std::stoll(stamp), before);
        EXPECT_LE(std::stoll(stamp), after);
    }
}

// Takes the path by value so the coroutine keeps its own copy across suspensions. It reports
// through a string because the ASSERT macros leave with a plain return, which a coroutine does not
// allow.
boost::asio::awaitable<std::string> use_shared_store(fs::path path) {
    auto opening = open_shared_store(path);
    auto opened = co_await std::move(opening);
    if (!opened) co_return opened.error().message();
    VeskDBHandle store = *opened;
    auto guard = co_await store->lock();
    // While the guard is held, try_lock must come back empty at once and not wait.
    bool busy_while_held = !store->try_lock().has_value();
    auto version = guard->schema_version();
    { auto released = std::move(guard); }
    // The guard was moved into the inner block and released at its closing brace, so the lock can
    // be taken again. The lock taken here is a temporary and is dropped at the end of the
    // statement.
    bool free_after = store->try_lock().has_value();
    co_return fmt::format("v{} busy={} free={}", version, busy_while_held, free_after);
}

TEST(SharedVeskDB, OpensOffThreadAndServesOneHolderAtATime) {
    TempDir dir;
    // An error from opening would appear here as its message, so a mismatch shows the cause
    // directly.
    EXPECT_EQ(testing::run_task(use_shared_store(dir.file("veskdb.sqlite"))),
              "v5 busy=true free=true");
}

}  // namespace
}  // namespace vesk::core
