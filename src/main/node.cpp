#include "main/node.h"

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>

#include "chain/client.h"
#include "core/cancellation.h"
#include "core/config.h"
#include "core/db.h"
#include "core/fatal.h"
#include "core/hardware.h"
#include "core/log.h"
#include "core/runtime.h"
#include "main/app_commands.h"
#include "main/data_dir_lock.h"
#include "main/stake_query.h"
#include "main/start_table.h"
#include "mesh/reticulum_transport.h"
#include "network/repeater/repeater_ota.h"
#include "network/sync/reticulum.h"

namespace vesk::main {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
const core::Logger logger{""};

// A fatal start-up failure was logged: the process ends with status 1.
constexpr int startup_failed = 1;

// How long the shutdown waits, after its pause, for the store's last user.
constexpr auto store_close_wait = 1s;

// Installs the SIGINT and SIGTERM handlers (only at the end of start-up: before, both signals
// keep their default effect). True when both are installed. The set stays alive in the caller,
// so a second signal during the shutdown is caught and ignored.
bool install_stop_signals(asio::signal_set& signals) {
    boost::system::error_code ec;
    signals.add(SIGTERM, ec);
    if (ec) core::fatal_report("Failed to register SIGTERM handler", ec.message());
    signals.add(SIGINT, ec);
    return !ec;
}

// Waits for the first stop signal; without a SIGINT handler the shutdown begins at once.
asio::awaitable<void> wait_for_stop_signal(asio::signal_set& signals, bool installed) {
    if (!installed) {
        logger.info("Received SIGINT (Ctrl+C). Initiating graceful shutdown...");
        co_return;
    }
    auto waiting = signals.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [wait_error, signal] = co_await std::move(waiting);
    if (!wait_error && signal == SIGTERM) {
        logger.info("Received SIGTERM. Initiating graceful shutdown...");
    } else {
        logger.info("Received SIGINT (Ctrl+C). Initiating graceful shutdown...");
    }
}

// Step 9: the chain, or disconnected mode when it cannot be reached.
asio::awaitable<std::shared_ptr<chain::SubstrateBridge>> connect_chain(std::string url) {
    auto connecting = chain::SubstrateBridge::connect(std::move(url));
    auto connected = co_await std::move(connecting);
    if (connected) co_return std::move(*connected);
    logger.warn("Failed to connect to Vesk Chain (mesh-only mode): {}",
                connected.error().message());
    co_return chain::SubstrateBridge::disconnected();
}

// The allocator keeps what a busy spell freed for reuse; handed back to the system now and then
// (off the I/O threads), a quiet node's resident memory follows its work.
constexpr auto memory_trim_interval = 30s;

asio::awaitable<void> return_freed_memory() {
    for (;;) {
        co_await core::sleep_for(memory_trim_interval);
        auto trim = [] { return ::malloc_trim(0); };
        auto trimmed = co_await core::run_blocking(trim);
        (void)trimmed;
    }
}

}  // namespace

asio::awaitable<int> run_main_task(Cli cli, core::Runtime& runtime) {
    logger.info("Vesk Node v0.1.0 initializing...");
    // The tunnel alone may hold 2,048 sockets against a usual soft limit of 1,024.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t before = files.rlim_cur;
        files.rlim_cur = files.rlim_max;
        const bool raised = ::setrlimit(RLIMIT_NOFILE, &files) == 0;
        logger.info("Open file limit: {} (was {})", raised ? files.rlim_max : before, before);
    }

    auto startup = core::load_startup_config(cli.config, cli.data_dir, logger);
    if (!startup) co_return startup_failed;
    const core::NodeConfig& config = startup->config;
    const std::filesystem::path& data_dir = startup->data_dir;
    // Held until the process ends; app commands work beside a running node.
    std::optional<DataDirLock> data_dir_lock;
    if (!cli.command) {
        auto locked = DataDirLock::take(data_dir);
        if (!locked) {
            logger.error("Failed to lock the data directory: {}", locked.error());
            co_return startup_failed;
        }
        data_dir_lock.emplace(std::move(*locked));
    }

    auto probing = core::detect_hardware();
    auto hardware = co_await std::move(probing);
    hardware.log_banner();

    core::CancellationToken shutdown_token;

    auto db_path = data_dir / "veskdb.sqlite";
    auto opening = core::open_shared_store(db_path);
    auto opened = co_await std::move(opening);
    if (!opened) {
        logger.error("Failed to initialize VeskDB at {}: {}", db_path.string(),
                     opened.error().message());
        co_return startup_failed;
    }
    core::VeskDBHandle store = std::move(*opened);
    {
        auto guard = co_await store->lock();
        auto reading = core::run_blocking([&guard] { return guard->schema_version(); });
        const auto version = co_await std::move(reading);
        logger.info("VeskDB schema v{} at {}", version, db_path.string());
    }

    if (cli.command) {
        auto running = run_app_command(*cli.command, data_dir, store, config.network_name);
        co_await std::move(running);
        co_return 0;
    }

    auto services = runtime.executor();
    auto reticulum_config = mesh::ReticulumConfig::from_node_config(config, data_dir);
    auto creating = mesh::ReticulumTransport::create(std::move(reticulum_config), services);
    std::shared_ptr<mesh::ReticulumTransport> reticulum = co_await std::move(creating);
    std::shared_ptr<mesh::MeshTransport> transport = reticulum;

    // On the workers, like every service: the chain client's reader and writer run where it
    // was connected, and this thread's loop must end with the main task.
    auto connecting =
        asio::co_spawn(services, connect_chain(config.substrate_ws_url), asio::use_awaitable);
    auto bridge = co_await std::move(connecting);

    // On the workers: the tasks init_rns starts run where it runs, never on this thread.
    auto bootstrapping = asio::co_spawn(
        services, network::init_rns(transport, config, store, make_stake_query(bridge)),
        asio::use_awaitable);
    auto bootstrapped = co_await std::move(bootstrapping);
    if (!bootstrapped) {
        logger.error("Failed to initialize Reticulum: {}", bootstrapped.error());
        co_return startup_failed;
    }

    core::spawn(services, "memory_trim", return_freed_memory());
    StartContext start{config, data_dir, hardware, reticulum, transport, shutdown_token, services};
    auto starting = start_services(start);
    auto firmware = co_await std::move(starting);

    // Installed just before the line that says the node runs, so that whoever waits for that
    // line can stop the node at once.
    auto executor = co_await asio::this_coro::executor;
    asio::signal_set signals(executor);
    const bool installed = install_stop_signals(signals);
    logger.info("Vesk Node initialized successfully. Listening for mesh events.");
    co_await wait_for_stop_signal(signals, installed);

    logger.info("Shutting down subsystems...");
    shutdown_token.cancel();
    // Nothing may wait for the chain from now on (a hub-proof check holds the store meanwhile).
    bridge->close();
    co_await core::sleep_for(2s);
    auto closing = store->close(store_close_wait);
    if (co_await std::move(closing)) {
        logger.info("VeskDB flushed and closed.");
    } else {
        logger.error("VeskDB still in use after {}s; left to SQLite's recovery at the next start.",
                     std::chrono::duration_cast<std::chrono::seconds>(store_close_wait).count());
    }
    logger.info("Vesk Node shutdown complete. Goodbye.");
    // The entry point then drops the runtime, which ends every task still running.
    co_return 0;
}

}  // namespace vesk::main
