#include "wasm/app_manager.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "core/int128.h"
#include "core/log.h"
#include "core/sqlite.h"
#include "wasm/host_api.h"

namespace vesk::wasm {

namespace {

const core::Logger logger{"wasm::app_manager"};

constexpr std::size_t max_app_name_bytes = 255;
constexpr const char* module_file_name = "module.wasm";
constexpr int sqlite_mismatch = 20;
constexpr int sqlite_busy = 5;

std::int64_t unix_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::error_code last_error() { return {errno, std::generic_category()}; }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, reporting the error that a plain destructor would lose.
    std::error_code close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code{} : last_error();
    }

private:
    int fd_;
};

std::error_code write_all(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes the bytes to a new file beside `target` (synced, not yet in place) and returns its
// path; nothing is left behind on failure.
Result<std::string, WasmError> write_aside(const std::filesystem::path& target, ByteView bytes) {
    std::string temporary = target.string() + ".tmp-XXXXXX";
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) {
        return unexpected(
            WasmError::io(fmt::format("Failed to create {}", temporary), last_error()));
    }
    auto fail = [&](std::error_code error) {
        std::remove(temporary.c_str());
        return unexpected(WasmError::io(fmt::format("Failed to write {}", target.string()), error));
    };
    if (::fchmod(file.get(), 0644) != 0) return fail(last_error());
    if (auto error = write_all(file.get(), bytes)) return fail(error);
    if (::fsync(file.get()) != 0) return fail(last_error());
    if (auto error = file.close()) return fail(error);
    return temporary;
}

// Makes the directory's entries (a file created or renamed in it) survive a power loss.
std::error_code sync_directory(const std::filesystem::path& dir) {
    Descriptor handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.get() < 0) return last_error();
    if (::fsync(handle.get()) != 0) return last_error();
    return handle.close();
}

// Held by each operation that touches module files, across processes: installs, uninstalls and
// the settling of leftovers exclusively, calls shared, so that no one reads a module or settles
// a leftover while another app command is between writing it aside and putting it in place.
class AppsLock {
public:
    enum class Mode { Shared, Exclusive };

    static Result<AppsLock, WasmError> take(const std::filesystem::path& apps_dir, Mode mode) {
        auto fail = [&] {
            return unexpected(
                WasmError::io(fmt::format("Failed to lock {}", apps_dir.string()), last_error()));
        };
        int fd = ::open(apps_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail();
        AppsLock lock(fd);
        int operation = mode == Mode::Exclusive ? LOCK_EX : LOCK_SH;
        while (::flock(fd, operation) != 0) {
            if (errno != EINTR) return fail();
        }
        return lock;
    }
    void release() { fd_.reset(); }

private:
    explicit AppsLock(int fd) : fd_(std::make_unique<Descriptor>(fd)) {}
    std::unique_ptr<Descriptor> fd_;  // closing it releases the lock
};

// A crash test stops the process here when the variable names this step.
void crash_point(std::string_view step) {
    const char* wanted = std::getenv(app_crash_variable);
    if (wanted != nullptr && step == wanted) ::raise(SIGKILL);
}

constexpr std::string_view leftover_prefix = "module.wasm.tmp-";

// Written into an app folder before an install that makes the folder, or an uninstall, changes
// anything, and removed once the app's row decides its fate: a marked folder that no row names
// is an app command's own leftover and goes whole. Folders without it (an operator's own, or an
// app's whose row a restored store lacks) are never removed by the settling.
constexpr const char* pending_mark = ".vesk-pending";
// A first install builds its folder, mark included, under this name and renames it into place;
// the name marks it as the command's own even before the mark is written.
constexpr const char* new_folder_pattern = ".vesk-new-XXXXXX";
constexpr std::string_view new_folder_prefix = ".vesk-new-";

bool is_leftover(const std::filesystem::path& file) {
    return file.filename().string().rfind(leftover_prefix, 0) == 0;
}

// The module hash of a file, or nothing when it cannot be read or is too large to be a module.
std::optional<std::string> hash_of_file(const std::filesystem::path& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::nullopt;
    return module_hash(*bytes);
}

// The app folders (symbolic links in the apps folder are left alone).
Result<std::vector<std::filesystem::path>, WasmError> app_folders(
    const std::filesystem::path& apps_dir) {
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    for (const auto& app : std::filesystem::directory_iterator(apps_dir, error)) {
        if (app.is_symlink(error) || !app.is_directory(error)) continue;
        folders.push_back(app.path());
    }
    if (error) {
        return unexpected(
            WasmError::io(fmt::format("Failed to read {}", apps_dir.string()), error));
    }
    return folders;
}

bool has_pending_mark(const std::filesystem::path& dir) {
    struct stat status {};
    return ::lstat((dir / pending_mark).c_str(), &status) == 0;
}

// Marks the folder (synced, so that the mark is on disk before what it announces).
Result<void, WasmError> write_pending_mark(const std::filesystem::path& dir) {
    const auto mark = dir / pending_mark;
    Descriptor file(::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    std::error_code error;
    if (file.get() < 0) error = last_error();
    if (!error && ::fsync(file.get()) != 0) error = last_error();
    if (!error) error = file.close();
    if (!error) error = sync_directory(dir);
    if (error)
        return unexpected(WasmError::io(fmt::format("Failed to write {}", mark.string()), error));
    return {};
}

Result<void, WasmError> remove_pending_mark(const std::filesystem::path& dir) {
    const auto mark = dir / pending_mark;
    if (::unlink(mark.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(
            WasmError::io(fmt::format("Failed to remove {}", mark.string()), last_error()));
    }
    if (auto synced = sync_directory(dir)) {
        return unexpected(WasmError::io(fmt::format("Failed to sync {}", dir.string()), synced));
    }
    return {};
}

// Makes a new, marked, empty app folder at `app_dir` (which must not exist).
Result<void, WasmError> make_app_folder(const std::filesystem::path& apps_dir,
                                        const std::filesystem::path& app_dir) {
    std::string staging = (apps_dir / new_folder_pattern).string();
    if (::mkdtemp(staging.data()) == nullptr) {
        return unexpected(
            WasmError::io(fmt::format("Failed to create {}", app_dir.string()), last_error()));
    }
    auto marked = write_pending_mark(staging);
    std::error_code error;
    if (marked && ::rename(staging.c_str(), app_dir.c_str()) != 0) error = last_error();
    if (marked && !error) error = sync_directory(apps_dir);
    if (!marked || error) {
        std::error_code ignored;
        std::filesystem::remove_all(staging, ignored);
        if (!marked) return unexpected(marked.error());
        return unexpected(
            WasmError::io(fmt::format("Failed to create {}", app_dir.string()), error));
    }
    return {};
}

// Removes an app's folder with all it holds, its module first, and makes the removal survive
// a power loss. A symbolic link in the folder's place goes alone, never what it points to.
Result<void, WasmError> remove_app_folder(const std::filesystem::path& dir) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(dir, error);
    if (status.type() == std::filesystem::file_type::not_found) return {};
    if (error) {
        return unexpected(WasmError::io(fmt::format("Failed to remove {}", dir.string()), error));
    }
    if (std::filesystem::is_directory(status)) {
        const auto module = dir / module_file_name;
        if (::unlink(module.c_str()) != 0 && errno != ENOENT) {
            return unexpected(
                WasmError::io(fmt::format("Failed to remove {}", module.string()), last_error()));
        }
        crash_point("emptied");
    }
    std::filesystem::remove_all(dir, error);
    if (error) {
        return unexpected(WasmError::io(fmt::format("Failed to remove {}", dir.string()), error));
    }
    if (auto synced = sync_directory(dir.parent_path())) {
        return unexpected(
            WasmError::io(fmt::format("Failed to sync {}", dir.parent_path().string()), synced));
    }
    return {};
}

// Settles one app folder after a crash, logging what it changes. A marked folder that no row
// names is what an uninstall left after its rows went, or a first install before its row came:
// it goes whole. Otherwise only modules written aside are touched: when the row's hash names
// one, it was committed but not yet put in place, so it goes in now; every other one was never
// committed (or is a copy of an earlier module) and goes. With a row the mark goes too.
Result<void, WasmError> settle_app_folder(const std::filesystem::path& dir,
                                          const std::optional<std::string>& row_hash) {
    if (!row_hash &&
        (has_pending_mark(dir) || dir.filename().string().starts_with(new_folder_prefix))) {
        auto removed = remove_app_folder(dir);
        if (!removed) return removed;
        logger.info("Removed {}, left by an interrupted app install or uninstall", dir.string());
        return {};
    }
    std::vector<std::filesystem::path> leftovers;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (is_leftover(entry.path())) leftovers.push_back(entry.path());
    }
    if (error) {
        return unexpected(WasmError::io(fmt::format("Failed to read {}", dir.string()), error));
    }
    if (!leftovers.empty()) {
        const auto target = dir / module_file_name;
        if (row_hash && hash_of_file(target) != row_hash) {
            for (auto it = leftovers.begin(); it != leftovers.end(); ++it) {
                if (hash_of_file(*it) != row_hash) continue;
                if (::rename(it->c_str(), target.c_str()) != 0) {
                    return unexpected(WasmError::io(
                        fmt::format("Failed to put {} in place", it->string()), last_error()));
                }
                logger.info("Put {} in place as {}, committed by an interrupted app install",
                            it->string(), target.string());
                leftovers.erase(it);
                break;
            }
        }
        for (const auto& leftover : leftovers) {
            if (::unlink(leftover.c_str()) != 0 && errno != ENOENT) {
                return unexpected(WasmError::io(
                    fmt::format("Failed to remove {}", leftover.string()), last_error()));
            }
            logger.info("Removed {}, written aside by an interrupted app install",
                        leftover.string());
        }
        if (auto synced = sync_directory(dir)) {
            return unexpected(
                WasmError::io(fmt::format("Failed to sync {}", dir.string()), synced));
        }
    }
    if (row_hash) return remove_pending_mark(dir);
    return {};
}

std::array<std::uint8_t, 32> sha256_of(ByteView bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

Result<std::string, WasmError> text_column(const core::Statement& row, int column,
                                           std::string_view name) {
    if (row.column_type(column) != core::ColumnType::Text) {
        return unexpected(WasmError::store(
            core::SqliteError(sqlite_mismatch, fmt::format("vesk_apps.{} is not a text", name))));
    }
    return row.column_text(column);
}

Result<std::int64_t, WasmError> integer_column(const core::Statement& row, int column,
                                               std::string_view name) {
    if (row.column_type(column) != core::ColumnType::Integer) {
        return unexpected(WasmError::store(core::SqliteError(
            sqlite_mismatch, fmt::format("vesk_apps.{} is not an integer", name))));
    }
    return row.column_int64(column);
}

Result<AppRecord, WasmError> read_record(const core::Statement& row) {
    AppRecord record;
    auto name = text_column(row, 0, "app_name");
    if (!name) return unexpected(name.error());
    auto version = text_column(row, 1, "version");
    if (!version) return unexpected(version.error());
    auto hash = text_column(row, 2, "wasm_hash");
    if (!hash) return unexpected(hash.error());
    auto installed_at = integer_column(row, 3, "installed_at");
    if (!installed_at) return unexpected(installed_at.error());
    auto enabled = integer_column(row, 4, "enabled");
    if (!enabled) return unexpected(enabled.error());
    return AppRecord{std::move(*name), std::move(*version), std::move(*hash), *installed_at,
                     *enabled != 0};
}

Result<void, WasmError> delete_app_rows(sqlite3* db, const std::string& name) {
    // All three go or none: a half-removed app would keep rows nobody can reach.
    auto transaction = core::Transaction::begin(db, core::Transaction::Mode::Immediate);
    if (!transaction) return unexpected(WasmError::store(transaction.error()));
    for (const char* statement : {"DELETE FROM app_kv_store WHERE app_name = ?1",
                                  "DELETE FROM change_log WHERE app_name = ?1",
                                  "DELETE FROM vesk_apps WHERE app_name = ?1"}) {
        auto deleted = core::execute(db, statement, name);
        if (!deleted) return unexpected(WasmError::store(deleted.error()));
    }
    auto committed = transaction->commit();
    if (!committed) return unexpected(WasmError::store(committed.error()));
    return {};
}

constexpr std::string_view select_apps =
    "SELECT app_name, version, wasm_hash, installed_at, enabled FROM vesk_apps";

// Every row, or the one row of `name` when it is given.
Result<std::vector<AppRecord>, WasmError> read_rows(sqlite3* db,
                                                    const std::string* name = nullptr) {
    auto query = core::Statement::prepare(
        db, fmt::format("{} {}", select_apps,
                        name == nullptr ? "ORDER BY app_name" : "WHERE app_name = ?1"));
    if (!query) return unexpected(WasmError::store(query.error()));
    if (name != nullptr) {
        auto bound = query->bind(1, *name);
        if (!bound) return unexpected(WasmError::store(bound.error()));
    }
    std::vector<AppRecord> records;
    for (;;) {
        auto row = query->step();
        if (!row) return unexpected(WasmError::store(row.error()));
        if (!*row) break;
        auto record = read_record(*query);
        if (!record) return unexpected(record.error());
        records.push_back(std::move(*record));
    }
    return records;
}

Result<std::optional<AppRecord>, WasmError> read_row(sqlite3* db, const std::string& name) {
    auto rows = read_rows(db, &name);
    if (!rows) return unexpected(rows.error());
    if (rows->empty()) return std::optional<AppRecord>{};
    return std::optional<AppRecord>{std::move(rows->front())};
}

// The hash the app's row names, read as text whatever else the row holds.
Result<std::optional<std::string>, WasmError> row_hash(sqlite3* db, const std::string& name) {
    auto query =
        core::Statement::prepare(db, "SELECT wasm_hash FROM vesk_apps WHERE app_name = ?1");
    if (!query) return unexpected(WasmError::store(query.error()));
    auto bound = query->bind(1, name);
    if (!bound) return unexpected(WasmError::store(bound.error()));
    auto row = query->step();
    if (!row) return unexpected(WasmError::store(row.error()));
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>{query->column_text(0)};
}

Result<void, WasmError> upsert_row(sqlite3* db, const AppRecord& record) {
    auto upserted = core::execute(
        db,
        "INSERT INTO vesk_apps (app_name, version, wasm_hash, installed_at, enabled) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (app_name) DO UPDATE SET "
        "version = excluded.version, wasm_hash = excluded.wasm_hash, "
        "installed_at = excluded.installed_at, enabled = excluded.enabled",
        record.app_name, record.version, record.wasm_hash, record.installed_at, record.enabled);
    if (!upserted) return unexpected(WasmError::store(upserted.error()));
    return {};
}

// The row as it was before an install, or no row when there was none.
Result<void, WasmError> restore_row(sqlite3* db, const std::string& name,
                                    const std::optional<AppRecord>& previous) {
    if (previous) return upsert_row(db, *previous);
    auto deleted = core::execute(db, "DELETE FROM vesk_apps WHERE app_name = ?1", name);
    if (!deleted) return unexpected(WasmError::store(deleted.error()));
    return {};
}

}  // namespace

Result<void, WasmError> check_app_name(std::string_view name) {
    if (name.empty()) return unexpected(WasmError::invalid_name(name, "the name is empty"));
    if (name.size() > max_app_name_bytes) {
        return unexpected(WasmError::invalid_name(
            name.substr(0, 32), fmt::format("longer than {} bytes", max_app_name_bytes)));
    }
    if (name == "." || name == "..") {
        return unexpected(WasmError::invalid_name(name, "not a folder name"));
    }
    if (name.find('/') != std::string_view::npos) {
        return unexpected(WasmError::invalid_name(name, "contains a path separator"));
    }
    if (name.find('\0') != std::string_view::npos) {
        return unexpected(WasmError::invalid_name(name, "contains a NUL byte"));
    }
    return {};
}

std::string module_hash(ByteView bytes) {
    constexpr core::u128 offset_basis = 0xcbf29ce484222325ULL;
    constexpr core::u128 prime = 0x100000001b3ULL;
    core::u128 state = offset_basis;
    for (std::uint8_t byte : bytes) {
        state ^= byte;
        state *= prime;  // unsigned arithmetic wraps modulo 2^128
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[static_cast<unsigned>(state & 0xf)]);
        state >>= 4;
    } while (state != 0);
    return text;
}

Result<Bytes, WasmError> read_whole_file(const std::filesystem::path& path) {
    auto fail = [&](std::error_code error) {
        return unexpected(WasmError::io(path.string(), error));
    };
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return fail(last_error());
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return fail(last_error());
    if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > max_module_bytes) {
        return unexpected(WasmError::module_too_large());
    }
    // Read to one byte past the bound at most: the file may grow, or be no regular file.
    Bytes bytes;
    if (S_ISREG(status.st_mode)) bytes.reserve(static_cast<std::size_t>(status.st_size) + 1);
    std::uint8_t chunk[65536];
    while (bytes.size() <= max_module_bytes) {
        const std::size_t wanted = std::min(sizeof(chunk), max_module_bytes + 1 - bytes.size());
        ssize_t n = ::read(file.get(), chunk, wanted);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (bytes.size() > max_module_bytes) return unexpected(WasmError::module_too_large());
    return bytes;
}

Result<AppManager, WasmError> AppManager::create(const std::filesystem::path& data_dir,
                                                 core::VeskDBHandle db, std::string network_name) {
    auto apps_dir = data_dir / "apps";
    std::error_code error;
    std::filesystem::create_directories(apps_dir, error);
    if (error) {
        return unexpected(
            WasmError::io(fmt::format("Failed to create {}", apps_dir.string()), error));
    }
    auto engine = Engine::create();
    if (!engine) return unexpected(engine.error());
    Linker linker(*engine);
    auto registered = register_host_functions(linker);
    if (!registered) return unexpected(registered.error());

    auto lock = AppsLock::take(apps_dir, AppsLock::Mode::Exclusive);
    if (!lock) return unexpected(lock.error());
    auto unsettled = app_folders(apps_dir);
    if (!unsettled) return unexpected(unsettled.error());
    if (!unsettled->empty()) {
        auto guard = db->try_lock();
        if (!guard) {
            return unexpected(WasmError::store(
                core::SqliteError(sqlite_busy, "the store is in use by another task")));
        }
        for (const auto& dir : *unsettled) {
            auto hash = row_hash(guard->connection(), dir.filename().string());
            if (!hash) return unexpected(hash.error());
            auto settled = settle_app_folder(dir, *hash);
            if (!settled) return unexpected(settled.error());
        }
    }
    lock->release();
    return AppManager(std::move(apps_dir), std::move(network_name), *engine, std::move(linker),
                      std::move(db));
}

boost::asio::awaitable<Result<void, WasmError>> AppManager::install_app(std::string name,
                                                                        std::string version,
                                                                        Bytes module) {
    auto valid = check_app_name(name);
    if (!valid) co_return unexpected(valid.error());
    auto compiled = engine_.compile(module);
    if (!compiled) co_return unexpected(compiled.error());
    const AppRecord record{name, version, module_hash(module), unix_seconds(), true};
    compiled_.erase(name);

    // The module is written aside and synced, the row committed, and only then is the module
    // put in place: a listed module is never replaced before its row names the new one, and a
    // row never names a module that is not on disk. A crash between two steps leaves a
    // leftover that the next AppManager settles by the row's hash.
    auto lock = AppsLock::take(apps_dir_, AppsLock::Mode::Exclusive);
    if (!lock) co_return unexpected(lock.error());
    auto app_dir = apps_dir_ / name;
    std::error_code error;
    const bool had_dir = std::filesystem::exists(app_dir, error);
    if (error) {
        co_return unexpected(
            WasmError::io(fmt::format("Failed to create {}", app_dir.string()), error));
    }
    if (!had_dir) {
        auto made = make_app_folder(apps_dir_, app_dir);
        if (!made) co_return unexpected(made.error());
    }
    auto remove_new_dir = [&] {
        if (had_dir) return;
        std::error_code ignored;
        (void)remove_pending_mark(app_dir);
        std::filesystem::remove(app_dir, ignored);  // only when empty
    };
    const auto target = app_dir / module_file_name;
    auto written = write_aside(target, module);
    if (written) {
        if (auto synced = sync_directory(app_dir)) {
            std::remove(written->c_str());
            written = unexpected(
                WasmError::io(fmt::format("Failed to sync {}", app_dir.string()), synced));
        }
    }
    if (!written) {
        remove_new_dir();
        co_return unexpected(written.error());
    }
    crash_point("written");

    std::optional<AppRecord> previous;
    {
        auto guard = co_await db_->lock();
        auto committed = [&]() -> Result<void, WasmError> {
            auto row = read_row(guard.connection(), name);
            if (!row) return unexpected(row.error());
            previous = std::move(*row);
            return upsert_row(guard.connection(), record);
        }();
        if (!committed) {
            std::remove(written->c_str());
            remove_new_dir();
            co_return unexpected(committed.error());
        }
    }
    crash_point("committed");

    if (::rename(written->c_str(), target.c_str()) != 0) {
        auto failed =
            WasmError::io(fmt::format("Failed to write {}", target.string()), last_error());
        auto guard = co_await db_->lock();
        if (restore_row(guard.connection(), name, previous)) {
            std::remove(written->c_str());
            remove_new_dir();
        }  // else the row names the module aside, and the next AppManager puts it in place
        co_return unexpected(failed);
    }
    // Without this sync a power loss may undo the rename; the module aside is then back, and
    // the next AppManager puts it in place again.
    (void)sync_directory(app_dir);
    crash_point("renamed");
    // The row names the folder now; left in place, the mark would doom the folder should a
    // restored store ever lack the row. A failure here leaves it to the next settling.
    (void)remove_pending_mark(app_dir);
    logger.log_with(core::LogLevel::Info,
                    {core::LogField::text("app", name), core::LogField::text("version", version)},
                    "Vesk App installed");
    co_return Result<void, WasmError>{};
}

boost::asio::awaitable<Result<void, WasmError>> AppManager::uninstall_app(std::string name) {
    auto valid = check_app_name(name);
    if (!valid) co_return unexpected(valid.error());
    compiled_.erase(name);
    auto lock = AppsLock::take(apps_dir_, AppsLock::Mode::Exclusive);
    if (!lock) co_return unexpected(lock.error());
    // Marked before the rows go, so that a crash in between leaves a folder the settling knows
    // as its own. A link in the folder's place is removed alone and needs no mark.
    const auto app_dir = apps_dir_ / name;
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(app_dir, error))) {
        auto marked = write_pending_mark(app_dir);
        if (!marked) co_return unexpected(marked.error());
    }
    {
        auto guard = co_await db_->lock();
        auto deleted = delete_app_rows(guard.connection(), name);
        if (!deleted) co_return unexpected(deleted.error());
    }
    crash_point("deleted");
    auto removed = remove_app_folder(app_dir);
    if (!removed) co_return unexpected(removed.error());
    logger.log_with(core::LogLevel::Info, {core::LogField::text("app", name)},
                    "Vesk App uninstalled");
    co_return Result<void, WasmError>{};
}

boost::asio::awaitable<Result<std::vector<AppRecord>, WasmError>> AppManager::list_installed() {
    auto guard = co_await db_->lock();
    co_return read_rows(guard.connection());
}

boost::asio::awaitable<Result<std::int32_t, WasmError>> AppManager::invoke_reducer(
    std::string name, std::string reducer, std::int32_t arg) {
    auto valid = check_app_name(name);
    if (!valid) co_return unexpected(valid.error());
    // Shared, so that no install puts a module in place between reading the row and the file.
    auto lock = AppsLock::take(apps_dir_, AppsLock::Mode::Shared);
    if (!lock) co_return unexpected(lock.error());
    std::optional<AppRecord> row;
    {
        auto guard = co_await db_->lock();
        auto read = read_row(guard.connection(), name);
        if (!read) co_return unexpected(read.error());
        row = std::move(*read);
    }
    if (!row) co_return unexpected(WasmError::app_not_found(name));
    auto path = apps_dir_ / name / module_file_name;
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) {
        co_return unexpected(WasmError::app_not_found(name));
    }
    auto bytes = read_whole_file(path);
    if (!bytes) co_return unexpected(bytes.error());
    lock->release();  // what was read is all the call needs
    if (auto hash = module_hash(*bytes); hash != row->wasm_hash) {
        co_return unexpected(WasmError::module_mismatch(name, row->wasm_hash, std::move(hash)));
    }
    const auto digest = sha256_of(*bytes);
    auto cached = compiled_.find(name);
    if (cached == compiled_.end() || cached->second.sha256 != digest) {
        auto module = engine_.compile(*bytes);
        if (!module) {
            compiled_.erase(name);
            co_return unexpected(module.error());
        }
        cached = compiled_.insert_or_assign(name, CompiledApp{digest, std::move(*module)}).first;
    }
    auto result = WasmRuntime::call_reducer(engine_, cached->second.module, linker_, reducer, arg);
    if (!result) co_return unexpected(result.error());
    logger.log_with(core::LogLevel::Info,
                    {core::LogField::text("app", name), core::LogField::text("reducer", reducer),
                     core::LogField::number("arg", arg), core::LogField::number("result", *result)},
                    "Reducer called");
    co_return *result;
}

}  // namespace vesk::wasm
