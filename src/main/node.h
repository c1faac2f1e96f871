#pragma once

#include <boost/asio/awaitable.hpp>

#include "main/cli.h"

namespace vesk::core {
class Runtime;
}

namespace vesk::main {

// The main task: the node's whole start-up, its run and its orderly shutdown, or one app
// command. Runs on the process's first thread; services run on `runtime`. Returns the
// process exit status.
boost::asio::awaitable<int> run_main_task(Cli cli, core::Runtime& runtime);

}  // namespace vesk::main
