/*
 * Wraps SQLite's C calls so that failed opens, binds and steps come back as Result values and
 * owners release what they hold. Work goes from open_sqlite() to exec_batch() or
 * Statement::prepare(), then through bind, step() and the column readers. SqliteError::from()
 * turns a failed call's code into text, with the operating system's cause where SQLite keeps one.
 * The second half builds a VFS that forwards to the default one but records and delays each sync:
 * slow_sync_vfs() returns the name to pass to open_sqlite(), and take_slow_syncs() empties the
 * record.
 */
#include "core/sqlite.h"

#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace vesk::core {

namespace {

// SQLite's texts for a failed file operation ("disk I/O error", "unable to open database
// file") do not say why; the operating system's error does (read-only, missing). SQLite keeps
// that error for these two codes only: for any other it is an earlier failure's.
std::string with_os_cause(sqlite3* db, int code, std::string text) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff gives 10, SQLITE_IOERR.
    switch (code & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: break;
    default: return text;
    }
    const int os_error = db != nullptr ? sqlite3_system_errno(db) : 0;
    if (os_error == 0) return text;
    return fmt::format("{} ({})", text, std::strerror(os_error));
}

}  // namespace

// The v2 close accepts a connection that still has unfinalized statements and frees it after the
// last of them, so a Statement may be destroyed after its handle.
void SqliteClose::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

void Statement::Finalize::operator()(sqlite3_stmt* statement) const noexcept {
    sqlite3_finalize(statement);
}

SqliteError SqliteError::from(sqlite3* db, int code) {
    // The connection's own error is more exact than `code`, so it wins when there is one. A null
    // db, or a connection with no error recorded, leaves only the generic text for `code`.
    if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) {
        const int extended = sqlite3_extended_errcode(db);
        return SqliteError(extended, with_os_cause(db, extended, sqlite3_errmsg(db)));
    }
    return SqliteError(code, sqlite3_errstr(code));
}

Result<SqliteHandle, SqliteError> open_sqlite(const std::string& path, int flags,
                                              const std::string& vfs) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, vfs.empty() ? nullptr : vfs.c_str());
    // Owning the handle before rc is checked closes it on both error returns below, after the
    // error text has been read from it.
    SqliteHandle handle(raw);  // SQLite hands out a handle even on failure; it must be closed
    if (rc != SQLITE_OK) {
        return unexpected(SqliteError::from(raw, rc));
    }
    // SQLite quietly opens a file it may not write read-only; every later write would then fail
    // with "attempt to write a readonly database", which does not say why.
    const bool wanted_writes = (flags & SQLITE_OPEN_READWRITE) != 0;
    // The answer is 1 for read-only, 0 for writable and -1 for an unknown database name, so only 1
    // counts as a refusal.
    if (wanted_writes && sqlite3_db_readonly(raw, "main") == 1) {
        // access() runs before errno is read and sets it only on failure. When it finds the file
        // writable after all, EACCES stands in as the reason.
        const int why = ::access(path.c_str(), W_OK) != 0 ? errno : EACCES;
        return unexpected(SqliteError(
            SQLITE_READONLY, fmt::format("the file cannot be written ({})", std::strerror(why))));
    }
    return handle;
}

Result<void, SqliteError> exec_batch(sqlite3* db, const std::string& sql) {
    char* text = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &text);
    if (rc == SQLITE_OK) return {};
    const int code = sqlite3_extended_errcode(db);
    // The error takes its own copy of the text, which must happen before sqlite3_free() releases
    // SQLite's buffer. Without a message the generic text for rc is used.
    SqliteError error(code, with_os_cause(db, code, text != nullptr ? text : sqlite3_errstr(rc)));
    sqlite3_free(text);
    return unexpected(std::move(error));
}

// Counts the rows of the latest INSERT, UPDATE or DELETE on this connection. Other statements
// leave the number as it was, so read it right after the write.
std::int64_t changed_rows(sqlite3* db) { return sqlite3_changes64(db); }

Result<Statement, SqliteError> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed because a string_view need not end in a zero byte. The null last
    // argument drops the position where parsing stopped: only the first statement in `sql` is
    // compiled, and exec_batch() is the one that runs several.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        return unexpected(SqliteError::from(db, rc));
    }
    // SQLite reports success but gives no statement for text that is blank or only a comment.
    if (raw == nullptr) return unexpected(SqliteError(SQLITE_MISUSE, "empty statement"));
    return Statement(db, raw);
}

namespace {
Result<void, SqliteError> checked(sqlite3* db, int rc) {
    if (rc == SQLITE_OK) return {};
    return unexpected(SqliteError::from(db, rc));
}
}  // namespace

// Parameter indexes start at 1 in all the bind methods, while the column readers count from 0.
Result<void, SqliteError> Statement::bind_int64(int index, std::int64_t value) {
    return checked(db_, sqlite3_bind_int64(statement_.get(), index, value));
}

Result<void, SqliteError> Statement::bind(int index, double value) {
    return checked(db_, sqlite3_bind_double(statement_.get(), index, value));
}

Result<void, SqliteError> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's buffer
    // may go away before step().
    return checked(db_, sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(),
                                            SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void, SqliteError> Statement::bind(int index, ByteView blob) {
    // A zero-length blob still binds as a blob, not as NULL.
    static const std::uint8_t empty = 0;
    // SQLite binds NULL when the data pointer is null, which an empty view may have; pointing at a
    // real byte with length 0 avoids that.
    const void* data = blob.empty() ? &empty : blob.data();
    return checked(
        db_, sqlite3_bind_blob64(statement_.get(), index, data, blob.size(), SQLITE_TRANSIENT));
}

Result<void, SqliteError> Statement::bind(int index, std::nullptr_t) {
    return checked(db_, sqlite3_bind_null(statement_.get(), index));
}

// True means a row is ready for the column readers, which is valid until the next step() or
// reset(); false means the statement has finished. Any other code is an error, SQLITE_BUSY
// included.
Result<bool, SqliteError> Statement::step() {
    int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return unexpected(SqliteError::from(db_, rc));
}

// Makes the statement ready to run again. Bound values stay in place until they are bound anew.
void Statement::reset() {
    // The error of a failed step was already returned by step().
    sqlite3_reset(statement_.get());
}

int Statement::column_count() const { return sqlite3_column_count(statement_.get()); }

// Ask for the type before reading the value: a reader that converts the column, such as
// column_text() on an integer, leaves the type undefined afterwards.
ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(statement_.get(), column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
    }
}

// SQLite converts other types here, and NULL reads as 0; column_type() tells the two apart.
std::int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(statement_.get(), column);
}

double Statement::column_double(int column) const {
    return sqlite3_column_double(statement_.get(), column);
}

std::string Statement::column_text(int column) const {
    const auto* text = sqlite3_column_text(statement_.get(), column);
    // The size is asked for after the text, since fetching the text may convert the value and
    // change its length. Using the size keeps zero bytes inside the text.
    int size = sqlite3_column_bytes(statement_.get(), column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Bytes Statement::column_blob(int column) const {
    const auto* data =
        static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_.get(), column));
    int size = sqlite3_column_bytes(statement_.get(), column);
    // A zero-length blob also comes back as a null pointer, so it and NULL both give empty Bytes.
    if (data == nullptr) return {};
    return Bytes(data, data + size);
}

Result<Transaction, SqliteError> Transaction::begin(sqlite3* db, Mode mode) {
    // BEGIN IMMEDIATE takes the write lock now, so a competing writer shows up here. Plain BEGIN
    // takes no lock until the first read or write.
    auto begun = exec_batch(db, mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    if (!begun) return unexpected(begun.error());
    return Transaction(db);
}

Transaction::~Transaction() {
    // SQLite may have rolled back already after some errors; then this is a no-op.
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) (void)exec_batch(db_, "ROLLBACK");
}

Result<void, SqliteError> Transaction::commit() {
    auto committed = exec_batch(db_, "COMMIT");
    if (!committed) return committed;  // still open: the destructor rolls back
    // Disarms the destructor, which could otherwise roll back a later transaction on the same
    // connection.
    db_ = nullptr;
    return {};
}

namespace {

// Each file of the slow VFS: its own methods first, the default VFS's file right after.
struct SlowFile {
    // Must stay the first member: SQLite passes a pointer to it, and real_of() casts that back to
    // SlowFile.
    sqlite3_file base;
    sqlite3_file* real;
};

// One instance for the process. The delay is atomic because syncs read it without the mutex, which
// guards only `threads`. `vfs` must outlive its registration, as SQLite keeps a pointer to it.
struct SlowSyncs {
    std::atomic<std::int64_t> delay_ms{0};
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    sqlite3_vfs* real = nullptr;
    sqlite3_vfs vfs{};
};

SlowSyncs& slow_syncs() {
    static SlowSyncs syncs;
    return syncs;
}

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<SlowFile*>(file)->real; }

// Like the other forwarding methods below, passes the default VFS its own file object, never the
// wrapper.
int slow_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int slow_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    return real_of(f)->pMethods->xRead(real_of(f), out, amount, offset);
}
int slow_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    return real_of(f)->pMethods->xWrite(real_of(f), data, amount, offset);
}
int slow_truncate(sqlite3_file* f, sqlite3_int64 size) {
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int slow_sync(sqlite3_file* f, int flags) {
    SlowSyncs& syncs = slow_syncs();
    {
        // The lock ends before the sleep, so syncs on several threads wait side by side and not
        // one after another.
        std::scoped_lock lock(syncs.mutex);
        syncs.threads.push_back(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(syncs.delay_ms.load()));
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int slow_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int slow_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int slow_unlock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int slow_check_reserved(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int slow_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int slow_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int slow_device(sqlite3_file* f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
// WAL mode keeps its index in shared memory and works through this group of four methods.
int slow_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int slow_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void slow_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int slow_shm_unmap(sqlite3_file* f, int remove) {
    return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}
// Serves memory-mapped reads; a page obtained here is given back through slow_unfetch().
int slow_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
}
int slow_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return real_of(f)->pMethods->xUnfetch(real_of(f), offset, page);
}

// Version 3 methods: the default VFS's files have them all.
const sqlite3_io_methods slow_methods = {
    3,
    slow_close,
    slow_read,
    slow_write,
    slow_truncate,
    slow_sync,
    slow_file_size,
    slow_lock,
    slow_unlock,
    slow_check_reserved,
    slow_file_control,
    slow_sector_size,
    slow_device,
    slow_shm_map,
    slow_shm_lock,
    slow_shm_barrier,
    slow_shm_unmap,
    slow_fetch,
    slow_unfetch,
};

int slow_open(sqlite3_vfs* /*vfs*/, const char* name, sqlite3_file* file, int flags,
              int* out_flags) {
    auto* slow = reinterpret_cast<SlowFile*>(file);
    // The inner file lives in the same allocation, just past the wrapper: with 8-byte pointers
    // SlowFile takes 16 bytes, so it starts at offset 16.
    slow->real = reinterpret_cast<sqlite3_file*>(slow + 1);
    sqlite3_vfs* real = slow_syncs().real;
    const int rc = real->xOpen(real, name, slow->real, flags, out_flags);
    // SQLite closes a file whose methods are set, even after a failed open.
    slow->base.pMethods = slow->real->pMethods != nullptr ? &slow_methods : nullptr;
    return rc;
}

}  // namespace

std::string slow_sync_vfs(std::chrono::milliseconds delay) {
    static const char* const name = "vesk-slow-sync";
    SlowSyncs& syncs = slow_syncs();
    // Set on every call, outside the one-time registration. Files already open see the new delay
    // at their next sync.
    syncs.delay_ms = delay.count();
    static const bool registered = [&syncs] {
        syncs.real = sqlite3_vfs_find(nullptr);
        // Copying the default VFS keeps its functions for deleting files, resolving paths and the
        // rest; only opening is replaced.
        syncs.vfs = *syncs.real;
        syncs.vfs.zName = name;
        syncs.vfs.pNext = nullptr;
        // SQLite allocates this many bytes per file, so it must cover the wrapper and the inner
        // file that slow_open() places behind it.
        syncs.vfs.szOsFile = static_cast<int>(sizeof(SlowFile)) + syncs.real->szOsFile;
        syncs.vfs.xOpen = slow_open;
        // The 0 keeps the default VFS as it is: only connections that name this one are slowed.
        return sqlite3_vfs_register(&syncs.vfs, 0) == SQLITE_OK;
    }();
    (void)registered;
    return name;
}

void take_slow_syncs(const std::function<void(std::thread::id)>& visit) {
    std::vector<std::thread::id> threads;
    {
        SlowSyncs& syncs = slow_syncs();
        std::scoped_lock lock(syncs.mutex);
        // Swapping empties the record, so each sync is reported once. The visits then run without
        // the lock and may themselves cause syncs. A thread appears once per sync it made.
        threads.swap(syncs.threads);
    }
    for (const auto id : threads) visit(id);
}

}  // namespace vesk::core
