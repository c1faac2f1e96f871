#include "core/async_rwlock.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/runtime.h"
#include "support/run_task.h"

namespace vesk::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> hold(AsyncRwLock& lock, bool write, std::string name,
                           std::vector<std::string>& events, std::chrono::milliseconds for_how_long) {
    if (write) {
        auto guard = co_await lock.write();
        events.push_back(name + "+");
        co_await sleep_for(for_how_long);
        events.push_back(name + "-");
    } else {
        auto guard = co_await lock.read();
        events.push_back(name + "+");
        co_await sleep_for(for_how_long);
        events.push_back(name + "-");
    }
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
    asio::io_context context;
    AsyncRwLock lock;
    std::vector<std::string> events;
    auto start = [&](bool write, std::string name, std::chrono::milliseconds ms) {
        spawn(context.get_executor(), name, hold(lock, write, name, events, ms));
        testing::run_until_parked(context);
    };
    start(false, "r1", 30ms);
    start(false, "r2", 30ms);  // shares with r1
    start(true, "w", 5ms);     // waits for both readers
    start(false, "r3", 5ms);   // arrives after the writer: waits for it
    context.run();
    EXPECT_EQ(events, (std::vector<std::string>{"r1+", "r2+", "r1-", "r2-", "w+", "w-", "r3+", "r3-"}));
}

}  // namespace
}  // namespace vesk::core
