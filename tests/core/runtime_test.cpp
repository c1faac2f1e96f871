#include "core/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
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

// Opens `gate` when its context shuts down. Made after the job started, so it shuts down
// before the context's record of blocking jobs.
class OpensAtShutdown : public asio::execution_context::service {
public:
    using key_type = OpensAtShutdown;
    static inline asio::execution_context::id id;
    explicit OpensAtShutdown(asio::execution_context& context) : service(context) {}
    std::promise<void> gate;

private:
    void shutdown() override { gate.set_value(); }
};

TEST(RunBlocking, AContextEndingWhileAJobIsAwayWaitsForIt) {
    std::promise<void> started;
    std::atomic<bool> finished{false};
    std::shared_future<void> gate;
    {
        // Declared before the context, whose end waits for the job: the job reads it until then.
        std::promise<std::shared_future<void>> gate_made;
        asio::io_context context;
        auto job = [&] {
            started.set_value();
            gate_made.get_future().get().wait();
            finished = true;
            return 1;
        };
        auto task = [&]() -> asio::awaitable<void> { co_await run_blocking(job); };
        asio::co_spawn(context, task(), asio::detached);
        std::thread runner([&] { context.run(); });
        started.get_future().wait();
        auto& opener = asio::make_service<OpensAtShutdown>(context);
        gate = opener.gate.get_future().share();
        gate_made.set_value(gate);
        context.stop();
        runner.join();
    }
    // The context's end opened the gate and then waited for the job to finish.
    EXPECT_TRUE(finished);
}

// Runs during OpenSSL's exit clean-up, which drops the per-thread state of any thread that
// ends after it: by then the pool must have stopped letting workers end.
void report_pool_at_openssl_cleanup() {
    std::fputs(BlockingPool::instance().exiting() ? "pool stopped first\n" : "pool still ending\n",
               stderr);
}

asio::awaitable<int> one_blocking_job() {
    auto job = [] { return 1; };
    int got = co_await run_blocking(job);
    co_return got;
}

void use_blocking_pool() { (void)testing::run_task(one_blocking_job()); }

void use_openssl() {
    unsigned char bytes[16];
    (void)RAND_bytes(bytes, sizeof bytes);
    OPENSSL_atexit(&report_pool_at_openssl_cleanup);
}

TEST(BlockingPool, StopsEndingWorkersBeforeOpenSSLCleansUpWhicheverCameFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing used yet
    EXPECT_EXIT(
        {
            use_blocking_pool();
            use_openssl();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "pool stopped first");
    EXPECT_EXIT(
        {
            use_openssl();
            use_blocking_pool();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "pool stopped first");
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
