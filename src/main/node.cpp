#include "main/node.h"

#include <boost/asio/this_coro.hpp>

#include "core/cancellation.h"
#include "core/config.h"
#include "core/log.h"
#include "core/runtime.h"

namespace vesk::main {

namespace asio = boost::asio;

namespace {
const core::Logger logger{""};

// A fatal start-up failure was logged: the process ends with status 1.
constexpr int startup_failed = 1;
}  // namespace

asio::awaitable<int> run_main_task(Cli cli, core::Runtime& runtime) {
    (void)runtime;
    logger.info("Vesk Node v0.1.0 initializing...");

    auto startup = core::load_startup_config(cli.config, cli.data_dir, logger);
    if (!startup) co_return startup_failed;

    co_return 0;
}

}  // namespace vesk::main
