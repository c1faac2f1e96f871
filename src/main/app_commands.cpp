/*
 * Carries out one parsed app command as a single call on an app manager built over the caller's
 * store, then logs the outcome. run_app_command creates the manager, picks a handler by the type
 * the variant holds and lends it the manager by reference; it awaits the handler, so the manager
 * outlives that use. A failure ends the process in core::fatal_report, which is why results are
 * dereferenced right after their check.
 */
#include "main/app_commands.h"

#include <utility>
#include <variant>

#include "core/fatal.h"
#include "core/log.h"
#include "wasm/app_manager.h"

namespace vesk::main {

namespace asio = boost::asio;

namespace {

// The results belong to the entry module's output, after its start-up lines.
const core::Logger logger{""};

asio::awaitable<void> install(wasm::AppManager& manager, AppInstall command) {
    // The whole file is read before the manager is asked for anything, so an unreadable path ends
    // the process with nothing installed.
    auto bytes = wasm::read_whole_file(command.wasm_path);
    if (!bytes) core::fatal_report("Failed to read WASM file", bytes.error().message());
    // Only the bytes are moved: the log line below still reads the name and the version.
    auto installing = manager.install_app(command.name, command.version, std::move(*bytes));
    auto installed = co_await std::move(installing);
    if (!installed) core::fatal_report("Failed to install app", installed.error().message());
    logger.info("App '{}' v{} installed.", command.name, command.version);
}

asio::awaitable<void> uninstall(wasm::AppManager& manager, AppUninstall command) {
    auto removing = manager.uninstall_app(command.name);
    auto removed = co_await std::move(removing);
    if (!removed) core::fatal_report("Failed to uninstall app", removed.error().message());
    logger.info("App '{}' uninstalled.", command.name);
}

asio::awaitable<void> list(wasm::AppManager& manager) {
    auto listing = manager.list_installed();
    auto listed = co_await std::move(listing);
    if (!listed) core::fatal_report("Unexpected error", listed.error().message());
    if (listed->empty()) {
        logger.info("No apps installed.");
        co_return;
    }
    for (const auto& app : *listed) {
        logger.info("{} v{} (hash: {}, enabled: {})", app.app_name, app.version, app.wasm_hash,
                    app.enabled);
    }
}

asio::awaitable<void> call(wasm::AppManager& manager, AppCall command) {
    auto calling = manager.invoke_reducer(command.name, command.reducer, command.arg);
    auto called = co_await std::move(calling);
    if (!called) core::fatal_report("Reducer call failed", called.error().message());
    logger.info("Result: {}", *called);
}

}  // namespace

asio::awaitable<void> run_app_command(AppCommand command, std::filesystem::path data_dir,
                                      core::VeskDBHandle store, std::string network_name) {
    auto manager = wasm::AppManager::create(data_dir, std::move(store), std::move(network_name));
    if (!manager) core::fatal_report("Failed to create AppManager", manager.error().message());

    if (auto* install_command = std::get_if<AppInstall>(&command)) {
        co_await install(*manager, std::move(*install_command));
    } else if (auto* uninstall_command = std::get_if<AppUninstall>(&command)) {
        co_await uninstall(*manager, std::move(*uninstall_command));
    } else if (auto* call_command = std::get_if<AppCall>(&command)) {
        co_await call(*manager, std::move(*call_command));
    } else {
        // What remains is AppList, which has no fields to pass on. A type added to AppCommand
        // without a branch of its own would also end up here and print the list.
        co_await list(*manager);
    }
}

}  // namespace vesk::main
