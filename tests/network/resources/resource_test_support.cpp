#include "network/resources/resource_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>

#include "core/runtime.h"

namespace vesk::network::resource_testing {

void run_until_done(boost::asio::awaitable<void> body) {
    boost::asio::io_context context;
    std::exception_ptr error;
    boost::asio::co_spawn(context, std::move(body), [&](std::exception_ptr e) {
        error = e;
        context.stop();
    });
    context.run();
    if (error) std::rethrow_exception(error);
}

boost::asio::awaitable<bool> eventually(std::function<bool()> done,
                                        std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await core::sleep_for(std::chrono::milliseconds(1));
    }
    co_return true;
}

}  // namespace vesk::network::resource_testing
