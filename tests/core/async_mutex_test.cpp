#include "core/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <optional>
#include <thread>

#include "core/runtime.h"
#include "support/run_task.h"

namespace vesk::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> lock_and_record(AsyncMutex& mutex, int id, std::vector<int>& order) {
    auto guard = co_await mutex.lock();
    order.push_back(id);
    co_await sleep_for(1ms);
}

TEST(AsyncMutex, ServesWaitersFirstComeFirstServed) {
    asio::io_context context;
    AsyncMutex mutex;
    std::vector<int> order;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());
    for (int i = 0; i < 6; ++i) {
        spawn(context.get_executor(), "locker", lock_and_record(mutex, i, order));
        testing::run_until_parked(context);  // each parks before the next one starts
    }
    EXPECT_TRUE(order.empty());
    held.reset();
    context.restart();
    context.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

asio::awaitable<void> give_up_waiting(AsyncMutex& mutex, std::optional<bool>& got_it) {
    auto outcome = co_await (mutex.lock() || sleep_for(5ms));
    got_it = outcome.index() == 0;
}

TEST(AsyncMutex, ACancelledWaiterGivesUpItsTurn) {
    asio::io_context context;
    AsyncMutex mutex;
    std::vector<int> order;
    std::optional<bool> impatient_got_it;
    auto held = mutex.try_lock();
    spawn(context.get_executor(), "impatient", give_up_waiting(mutex, impatient_got_it));
    testing::run_until_parked(context);
    spawn(context.get_executor(), "patient", lock_and_record(mutex, 7, order));
    testing::run_until_parked(context);
    while (!impatient_got_it && context.run_one() > 0) {
    }
    EXPECT_EQ(impatient_got_it, false);
    held.reset();
    context.restart();
    context.run();
    EXPECT_EQ(order, std::vector<int>{7});
    EXPECT_TRUE(mutex.try_lock());  // nobody kept it
}

asio::awaitable<void> increment(AsyncMutex& mutex, long& counter, int times) {
    for (int i = 0; i < times; ++i) {
        auto guard = co_await mutex.lock();
        long seen = counter;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        counter = seen + 1;
    }
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndAwaits) {
    asio::thread_pool pool(4);
    AsyncMutex mutex;
    long counter = 0;
    for (int i = 0; i < 8; ++i) spawn(pool.get_executor(), "inc", increment(mutex, counter, 300));
    pool.join();
    EXPECT_EQ(counter, 8 * 300);
}

}  // namespace
}  // namespace vesk::core
