#include "wasm/app_manager.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Puts a module written aside in place of `target`, keeping a hard link to the earlier file
// (when there was one) until the caller settles the swap with keep() or undo().
class ModuleSwap {
public:
    static Result<ModuleSwap, WasmError> begin(std::filesystem::path target, std::string written) {
        ModuleSwap swap(std::move(target), std::move(written));
        auto fail = [&](std::string_view what) {
            auto error = last_error();
            std::remove(swap.written_.c_str());
            swap.drop_backup();
            swap.settled_ = true;  // nothing was swapped
            return unexpected(
                WasmError::io(fmt::format("Failed to {} {}", what, swap.target_.string()), error));
        };
        swap.backup_ = swap.written_ + ".old";
        if (::link(swap.target_.c_str(), swap.backup_.c_str()) != 0) {
            if (errno != ENOENT) {
                swap.backup_.clear();
                return fail("keep");
            }
            swap.backup_.clear();  // no earlier module
        }
        if (::rename(swap.written_.c_str(), swap.target_.c_str()) != 0) return fail("write");
        return swap;
    }

    ModuleSwap(ModuleSwap&& other) noexcept
        : target_(std::move(other.target_)),
          written_(std::move(other.written_)),
          backup_(std::move(other.backup_)),
          settled_(other.settled_) {
        other.settled_ = true;
    }
    ModuleSwap& operator=(ModuleSwap&&) = delete;
    ~ModuleSwap() {
        if (!settled_) undo();
    }

    void keep() {
        settled_ = true;
        drop_backup();
    }
    // The earlier module back in place, or no module when there was none.
    void undo() {
        settled_ = true;
        if (backup_.empty()) {
            std::remove(target_.c_str());
        } else if (::rename(backup_.c_str(), target_.c_str()) == 0) {
            backup_.clear();
        }
        drop_backup();
    }

private:
    ModuleSwap(std::filesystem::path target, std::string written)
        : target_(std::move(target)), written_(std::move(written)) {}
    void drop_backup() {
        if (!backup_.empty()) std::remove(backup_.c_str());
        backup_.clear();
    }

    std::filesystem::path target_;
    std::string written_;
    std::string backup_;  // empty: none
    bool settled_ = false;
};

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
    Bytes bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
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
    auto hash = module_hash(module);
    compiled_.erase(name);

    // The module is written aside, the row is written in a transaction, the module is swapped
    // in, and only then is the row committed; any failure puts the earlier module back and
    // rolls the row back, so an install takes effect whole or not at all.
    auto app_dir = apps_dir_ / name;
    std::error_code error;
    const bool had_dir = std::filesystem::exists(app_dir, error);
    std::filesystem::create_directories(app_dir, error);
    if (error) {
        co_return unexpected(
            WasmError::io(fmt::format("Failed to create {}", app_dir.string()), error));
    }
    auto remove_new_dir = [&] {
        std::error_code ignored;
        if (!had_dir) std::filesystem::remove(app_dir, ignored);  // only when empty
    };
    const auto target = app_dir / module_file_name;
    auto written = write_aside(target, module);
    if (!written) {
        remove_new_dir();
        co_return unexpected(written.error());
    }
    auto installed_at = unix_seconds();

    {
        auto guard = co_await db_->lock();
        auto fail = [&](const core::SqliteError& store_error) {
            std::remove(written->c_str());
            return unexpected(WasmError::store(store_error));
        };
        auto transaction =
            core::Transaction::begin(guard.connection(), core::Transaction::Mode::Immediate);
        if (!transaction) {
            auto failed = fail(transaction.error());
            remove_new_dir();
            co_return failed;
        }
        auto upserted = core::execute(
            guard.connection(),
            "INSERT INTO vesk_apps (app_name, version, wasm_hash, installed_at, enabled) "
            "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (app_name) DO UPDATE SET "
            "version = excluded.version, wasm_hash = excluded.wasm_hash, "
            "installed_at = excluded.installed_at, enabled = excluded.enabled",
            name, version, hash, installed_at, true);
        if (!upserted) {
            auto failed = fail(upserted.error());
            remove_new_dir();
            co_return failed;
        }
        auto swap = ModuleSwap::begin(target, std::move(*written));
        if (!swap) {
            remove_new_dir();
            co_return unexpected(swap.error());
        }
        auto committed = transaction->commit();
        if (!committed) {
            swap->undo();
            remove_new_dir();
            co_return unexpected(WasmError::store(committed.error()));
        }
        swap->keep();
        logger.log_with(
            core::LogLevel::Info,
            {core::LogField::text("app", name), core::LogField::text("version", version)},
            "Vesk App installed");
    }
    co_return Result<void, WasmError>{};
}

boost::asio::awaitable<Result<void, WasmError>> AppManager::uninstall_app(std::string name) {
    auto valid = check_app_name(name);
    if (!valid) co_return unexpected(valid.error());
    compiled_.erase(name);
    {
        auto guard = co_await db_->lock();
        auto deleted = delete_app_rows(guard.connection(), name);
        if (!deleted) co_return unexpected(deleted.error());
    }

    auto app_dir = apps_dir_ / name;
    std::error_code error;
    auto status = std::filesystem::symlink_status(app_dir, error);
    if (!error && std::filesystem::exists(status)) {
        std::filesystem::remove_all(app_dir, error);
        if (error) {
            co_return unexpected(
                WasmError::io(fmt::format("Failed to remove {}", app_dir.string()), error));
        }
    }
    logger.log_with(core::LogLevel::Info, {core::LogField::text("app", name)},
                    "Vesk App uninstalled");
    co_return Result<void, WasmError>{};
}

boost::asio::awaitable<Result<std::vector<AppRecord>, WasmError>> AppManager::list_installed() {
    auto guard = co_await db_->lock();
    auto query = core::Statement::prepare(
        guard.connection(),
        "SELECT app_name, version, wasm_hash, installed_at, enabled FROM vesk_apps "
        "ORDER BY app_name");
    if (!query) co_return unexpected(WasmError::store(query.error()));
    std::vector<AppRecord> records;
    for (;;) {
        auto row = query->step();
        if (!row) co_return unexpected(WasmError::store(row.error()));
        if (!*row) break;
        auto record = read_record(*query);
        if (!record) co_return unexpected(record.error());
        records.push_back(std::move(*record));
    }
    co_return records;
}

boost::asio::awaitable<Result<std::int32_t, WasmError>> AppManager::invoke_reducer(
    std::string name, std::string reducer, std::int32_t arg) {
    auto valid = check_app_name(name);
    if (!valid) co_return unexpected(valid.error());
    auto path = apps_dir_ / name / module_file_name;
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) {
        co_return unexpected(WasmError::app_not_found(name));
    }
    auto bytes = read_whole_file(path);
    if (!bytes) co_return unexpected(bytes.error());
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
