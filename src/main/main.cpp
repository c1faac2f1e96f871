#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/log.h"
#include "core/runtime.h"
#include "main/cli.h"
#include "main/node.h"

namespace asio = boost::asio;

int main(int argc, char** argv) {
    // A write to a closed pipe or socket must fail with an error, not end the node.
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<vesk::core::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        vesk::core::fatal_report("Failed building the Runtime", e.what());
    }

    std::vector<std::string> args(argv, argv + argc);
    auto outcome = vesk::main::parse_cli(args, std::cout, std::cerr);
    if (auto* status = std::get_if<int>(&outcome)) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stdout);
        vesk::core::end_process(*status);
    }
    auto cli = std::get<vesk::main::Cli>(std::move(outcome));

    auto installed = vesk::core::install_logger(vesk::core::parse_log_level(cli.log_level),
                                                vesk::core::colour_from_environment());
    if (!installed) vesk::core::fatal_report("Failed to initialize logger", installed.error());
    if (!vesk::core::is_log_level_name(cli.log_level)) {
        const vesk::core::Logger logger{""};
        logger.warn("Unknown log level '{}': logging at info", cli.log_level);
    }

    // The main task runs on this, the first thread; everything it starts runs on the workers.
    asio::io_context main_context(1);
    int status = 0;
    auto finished = [&status, &main_context](std::exception_ptr error, int result) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                vesk::core::fatal_report("Main task failed", e.what());
            }
        }
        status = result;
        // Whatever else this loop still holds ends with the main task.
        main_context.stop();
    };
    asio::co_spawn(main_context, vesk::main::run_main_task(std::move(cli), *runtime),
                   std::move(finished));
    main_context.run();

    // Dropping the runtime stops its threads and ends every task still running.
    runtime.reset();
    std::cout.flush();
    std::fflush(stdout);
    // Threads of the blocking pool may still be inside a job: no static destructors.
    vesk::core::end_process(status);
}
