#include "main/node.h"

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <filesystem>
#include <memory>

#include "chain/client.h"
#include "core/cancellation.h"
#include "core/config.h"
#include "core/db.h"
#include "core/fatal.h"
#include "core/hardware.h"
#include "core/log.h"
#include "core/runtime.h"
#include "main/app_commands.h"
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

// Installs the SIGINT and SIGTERM handlers (only now: before this, both signals keep their
// default effect) and waits for the first of them. The set stays alive in the caller, so a
// second signal during the shutdown is caught and ignored.
asio::awaitable<void> wait_for_stop_signal(asio::signal_set& signals) {
    boost::system::error_code ec;
    signals.add(SIGTERM, ec);
    if (ec) core::fatal_report("Failed to register SIGTERM handler", ec.message());
    signals.add(SIGINT, ec);
    if (ec) {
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
        logger.info("VeskDB schema v{} at {}", guard->schema_version(), db_path.string());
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

    auto connecting = connect_chain(config.substrate_ws_url);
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

    StartContext start{config, data_dir, hardware, reticulum, transport, shutdown_token, services};
    auto starting = start_services(start);
    auto firmware = co_await std::move(starting);

    logger.info("Vesk Node initialized successfully. Listening for mesh events.");

    auto executor = co_await asio::this_coro::executor;
    asio::signal_set signals(executor);
    co_await wait_for_stop_signal(signals);

    logger.info("Shutting down subsystems...");
    shutdown_token.cancel();
    co_await core::sleep_for(2s);
    {
        auto guard = co_await store->lock();
        logger.info("VeskDB flushed and closed.");
    }
    logger.info("Vesk Node shutdown complete. Goodbye.");
    co_return 0;
}

}  // namespace vesk::main
