#include "main/node.h"

#include "core/log.h"
#include "core/runtime.h"

namespace vesk::main {

namespace asio = boost::asio;

namespace {
const core::Logger logger{""};
}  // namespace

asio::awaitable<int> run_main_task(Cli cli, core::Runtime& runtime) {
    (void)runtime;
    (void)cli;
    co_return 0;
}

}  // namespace vesk::main
