#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/db.h"
#include "core/result.h"
#include "wasm/runtime.h"

namespace vesk::wasm {

// One row of vesk_apps.
struct AppRecord {
    std::string app_name;
    std::string version;
    std::string wasm_hash;
    std::int64_t installed_at = 0;  // Unix seconds of the last install
    bool enabled = true;

    friend bool operator==(const AppRecord&, const AppRecord&) = default;
};

// The node's WebAssembly apps: modules under <data dir>/apps/<name>/module.wasm and their
// rows in the store. Built per app command; its operations run on the caller's task, take
// the store lock only around their statements, and do file work and compiling inline.
// Not for concurrent use.
class AppManager {
public:
    // Creates <data_dir>/apps (with parents) and the engine, then settles what an install or
    // an uninstall cut short by a crash left, and logs each change: an app folder that the
    // command marked as its own and no row names goes with all it holds; elsewhere a module
    // written aside whose hash the app's row names is put in place and every other one is
    // removed. Afterwards each app is whole, as installed before or after, or gone with its
    // folder. Folders that no app command made (an operator's own, or an app's whose row a
    // restored store lacks) are left as they are.
    // Fails with the I/O or store error, and when another user holds the store (an app command
    // runs alone).
    static Result<AppManager, WasmError> create(const std::filesystem::path& data_dir,
                                                core::VeskDBHandle db, std::string network_name);

    // Validates the module (binary or text form), writes it aside, upserts its row (enabled,
    // installed now) and only then puts the file in place of any earlier one. The app's
    // key/value rows are kept. A failure at any step leaves the earlier module and row (or
    // their absence) as they were; a crash at any step leaves what create() settles.
    boost::asio::awaitable<Result<void, WasmError>> install_app(std::string name,
                                                                std::string version, Bytes module);
    // Marks the app's folder, deletes the app's key/value, change-log and app rows together,
    // then the folder (its module first). A name never installed succeeds. A crash after the
    // rows went leaves a marked folder without a row, which create() removes.
    boost::asio::awaitable<Result<void, WasmError>> uninstall_app(std::string name);
    // Every app row, in ascending byte order of app_name.
    boost::asio::awaitable<Result<std::vector<AppRecord>, WasmError>> list_installed();
    // Calls one reducer of an installed app with an empty host state: the app must have a row,
    // and its module file the hash of that row (else ModuleMismatch). The compiled module is
    // kept per app and used again while the file's SHA-256 stays the same; fuel and memory are
    // fresh for every call.
    boost::asio::awaitable<Result<std::int32_t, WasmError>> invoke_reducer(std::string name,
                                                                           std::string reducer,
                                                                           std::int32_t arg);

    const std::filesystem::path& apps_dir() const { return apps_dir_; }
    const std::string& network_name() const { return network_name_; }

private:
    AppManager(std::filesystem::path apps_dir, std::string network_name, Engine engine,
               Linker linker, core::VeskDBHandle db)
        : apps_dir_(std::move(apps_dir)),
          network_name_(std::move(network_name)),
          engine_(engine),
          linker_(std::move(linker)),
          db_(std::move(db)) {}

    struct CompiledApp {
        std::array<std::uint8_t, 32> sha256{};  // of the module file it was compiled from
        Module module;
    };

    std::filesystem::path apps_dir_;
    std::string network_name_;  // kept for the apps; no operation reads it yet
    Engine engine_;
    Linker linker_;  // the host functions, defined once
    core::VeskDBHandle db_;
    std::map<std::string, CompiledApp> compiled_;  // by app name; dropped on (un)install
};

// The name must be exactly one folder name inside the apps folder: not empty, no "/", not
// "." or "..", no NUL, at most 255 bytes.
Result<void, WasmError> check_app_name(std::string_view name);

// 128-bit FNV-1a (64-bit offset basis and prime, arithmetic modulo 2^128) of the bytes, in
// lower-case hexadecimal without leading zeros.
std::string module_hash(ByteView bytes);

// The whole file, when it holds at most max_module_bytes (checked before it is read, and again
// while reading); the I/O error names the path.
Result<Bytes, WasmError> read_whole_file(const std::filesystem::path& path);

// Names the step at which the process kills itself: of an install "written", "committed",
// "renamed"; of an uninstall "deleted", "emptied". Only crash tests set it.
inline constexpr const char* app_crash_variable = "VESK_TEST_APP_CRASH_AT";

}  // namespace vesk::wasm
