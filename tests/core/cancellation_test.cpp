#include "core/cancellation.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "core/runtime.h"
#include "support/run_task.h"

namespace vesk::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> wait_and_count(CancellationToken token, std::atomic<int>& woken) {
    co_await token.wait();
    ++woken;
}

TEST(CancellationToken, WakesEveryWaiterAndLaterOnesReturnAtOnce) {
    asio::io_context context;
    CancellationToken token;
    std::atomic<int> woken = 0;
    for (int i = 0; i < 5; ++i) spawn(context.get_executor(), "waiter", wait_and_count(token, woken));
    testing::run_until_parked(context);
    EXPECT_EQ(woken, 0);
    auto copy = token;
    copy.cancel();
    copy.cancel();  // idempotent
    context.restart();
    context.run();
    EXPECT_EQ(woken, 5);
    EXPECT_TRUE(token.is_cancelled());
    testing::run_task(wait_and_count(token, woken));
    EXPECT_EQ(woken, 6);
}

asio::awaitable<int> race_token_against_sleep(CancellationToken token) {
    auto first = co_await (token.wait() || sleep_for(5ms));
    auto again = co_await (token.wait() || sleep_for(5s));
    co_return static_cast<int>(first.index() * 10 + again.index());
}

asio::awaitable<void> cancel_soon(CancellationToken token) {
    co_await sleep_for(20ms);
    token.cancel();
}

TEST(CancellationToken, ALosingWaitLeavesTheTokenUsable) {
    CancellationToken token;
    asio::io_context context;
    std::optional<int> result;
    asio::co_spawn(context, race_token_against_sleep(token),
                   [&](std::exception_ptr, int r) { result = r; });
    spawn(context.get_executor(), "cancel", cancel_soon(token));
    context.run();
    EXPECT_EQ(result, 10);  // the sleep won first, the token won the second race
}

}  // namespace
}  // namespace vesk::core
