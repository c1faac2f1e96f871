#include "core/sqlite.h"

#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace vesk::core {

namespace {

// SQLite's texts for a failed file operation ("disk I/O error", "unable to open database
// file") do not say why; the operating system's error does (read-only, missing). SQLite keeps
// that error for these two codes only: for any other it is an earlier failure's.
std::string with_os_cause(sqlite3* db, int code, std::string text) {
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

void SqliteClose::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

void Statement::Finalize::operator()(sqlite3_stmt* statement) const noexcept {
    sqlite3_finalize(statement);
}

SqliteError SqliteError::from(sqlite3* db, int code) {
    if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) {
        const int extended = sqlite3_extended_errcode(db);
        return SqliteError(extended, with_os_cause(db, extended, sqlite3_errmsg(db)));
    }
    return SqliteError(code, sqlite3_errstr(code));
}

Result<SqliteHandle, SqliteError> open_sqlite(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    SqliteHandle handle(raw);  // SQLite hands out a handle even on failure; it must be closed
    if (rc != SQLITE_OK) {
        return unexpected(SqliteError::from(raw, rc));
    }
    // SQLite quietly opens a file it may not write read-only; every later write would then fail
    // with "attempt to write a readonly database", which does not say why.
    const bool wanted_writes = (flags & SQLITE_OPEN_READWRITE) != 0;
    if (wanted_writes && sqlite3_db_readonly(raw, "main") == 1) {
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
    SqliteError error(sqlite3_extended_errcode(db), text != nullptr ? text : sqlite3_errstr(rc));
    sqlite3_free(text);
    return unexpected(std::move(error));
}

std::int64_t changed_rows(sqlite3* db) { return sqlite3_changes64(db); }

Result<Statement, SqliteError> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        return unexpected(SqliteError::from(db, rc));
    }
    if (raw == nullptr) return unexpected(SqliteError(SQLITE_MISUSE, "empty statement"));
    return Statement(db, raw);
}

namespace {
Result<void, SqliteError> checked(sqlite3* db, int rc) {
    if (rc == SQLITE_OK) return {};
    return unexpected(SqliteError::from(db, rc));
}
}  // namespace

Result<void, SqliteError> Statement::bind_int64(int index, std::int64_t value) {
    return checked(db_, sqlite3_bind_int64(statement_.get(), index, value));
}

Result<void, SqliteError> Statement::bind(int index, double value) {
    return checked(db_, sqlite3_bind_double(statement_.get(), index, value));
}

Result<void, SqliteError> Statement::bind(int index, std::string_view text) {
    return checked(db_, sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(),
                                            SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void, SqliteError> Statement::bind(int index, ByteView blob) {
    // A zero-length blob still binds as a blob, not as NULL.
    static const std::uint8_t empty = 0;
    const void* data = blob.empty() ? &empty : blob.data();
    return checked(
        db_, sqlite3_bind_blob64(statement_.get(), index, data, blob.size(), SQLITE_TRANSIENT));
}

Result<void, SqliteError> Statement::bind(int index, std::nullptr_t) {
    return checked(db_, sqlite3_bind_null(statement_.get(), index));
}

Result<bool, SqliteError> Statement::step() {
    int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return unexpected(SqliteError::from(db_, rc));
}

void Statement::reset() {
    // The error of a failed step was already returned by step().
    sqlite3_reset(statement_.get());
}

int Statement::column_count() const { return sqlite3_column_count(statement_.get()); }

ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(statement_.get(), column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
    }
}

std::int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(statement_.get(), column);
}

double Statement::column_double(int column) const {
    return sqlite3_column_double(statement_.get(), column);
}

std::string Statement::column_text(int column) const {
    const auto* text = sqlite3_column_text(statement_.get(), column);
    int size = sqlite3_column_bytes(statement_.get(), column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Bytes Statement::column_blob(int column) const {
    const auto* data =
        static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_.get(), column));
    int size = sqlite3_column_bytes(statement_.get(), column);
    if (data == nullptr) return {};
    return Bytes(data, data + size);
}

Result<Transaction, SqliteError> Transaction::begin(sqlite3* db, Mode mode) {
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
    db_ = nullptr;
    return {};
}

}  // namespace vesk::core
