#include "core/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <stdexcept>
#include <thread>

#include "support/log_capture.h"
#include "support/run_task.h"

namespace vesk::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> slow_value(std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    co_return 7;
}

TEST(WithTimeout, GivesTheValueInTimeAndNothingAfterTheLimit) {
    EXPECT_EQ(testing::run_task(with_timeout(1s, slow_value(1ms))), 7);
    EXPECT_EQ(testing::run_task(with_timeout(2ms, slow_value(5s))), std::nullopt);
}

asio::awaitable<std::pair<int, bool>> blocking_then_check() {
    auto caller = std::this_thread::get_id();
    auto job = [caller] { return std::this_thread::get_id() != caller ? 1 : 0; };
    int elsewhere = co_await run_blocking(job);
    co_return std::pair{elsewhere, std::this_thread::get_id() == caller};
}

TEST(RunBlocking, RunsOffTheCallerAndResumesOnIt) {
    auto [elsewhere, back_home] = testing::run_task(blocking_then_check());
    EXPECT_EQ(elsewhere, 1);
    EXPECT_TRUE(back_home);
}

asio::awaitable<void> blocking_throws() {
    auto job = []() -> int { throw std::runtime_error("disk gone"); };
    co_await run_blocking(job);
}

TEST(RunBlocking, RethrowsInTheCaller) {
    EXPECT_THROW(testing::run_task(blocking_throws()), std::runtime_error);
}

asio::awaitable<void> failing_task() {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
}

TEST(Spawn, LogsAnEscapingExceptionWithTheTaskName) {
    testing::LogCapture capture;
    asio::io_context context;
    spawn(context.get_executor(), "gossip", failing_task());
    context.run();
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"ERROR vesk_node::core::runtime: Task gossip failed: boom"});
}

}  // namespace
}  // namespace vesk::core
