#include "core/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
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


// The thread of each step of a task that hops through the loop `steps` times.
asio::awaitable<std::vector<std::thread::id>> threads_of_steps(int steps) {
    std::vector<std::thread::id> seen;
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < steps; ++i) {
        seen.push_back(std::this_thread::get_id());
        co_await asio::post(executor, asio::use_awaitable);
    }
    co_return seen;
}

TEST(Runtime, EachTaskStaysOnOneThreadAndTasksSpreadOverAllLoops) {
    constexpr unsigned loops = 3;
    Runtime runtime(loops);
    ASSERT_EQ(runtime.loop_count(), loops);
    std::vector<std::future<std::vector<std::thread::id>>> tasks;
    for (unsigned i = 0; i < 2 * loops; ++i) {
        // As spawn() places a task: on the next loop, in turn.
        tasks.push_back(asio::co_spawn(asio::make_strand(next_loop(runtime.executor())),
                                       threads_of_steps(50), asio::use_future));
    }
    std::set<std::thread::id> used;
    std::vector<std::thread::id> first_of;
    for (auto& task : tasks) {
        const auto seen = task.get();
        EXPECT_EQ(std::set<std::thread::id>(seen.begin(), seen.end()).size(), 1u);
        used.insert(seen.front());
        first_of.push_back(seen.front());
    }
    EXPECT_EQ(used.size(), loops);
    // Turn by turn: the fourth task is on the first one's loop.
    EXPECT_EQ(first_of[0], first_of[loops]);
    // A strand, or an executor of no runtime, stays where it is.
    auto strand = asio::make_strand(runtime.executor());
    EXPECT_EQ(next_loop(strand), asio::any_io_executor(strand));
    asio::io_context alone;
    EXPECT_EQ(next_loop(alone.get_executor()), asio::any_io_executor(alone.get_executor()));
}

TEST(Runtime, HandlersOfOneLoopNeverRunAtOnce) {
    // One thread a loop: however many handlers are queued, a second thread never takes one up.
    Runtime runtime(4);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> left{200};
    std::promise<void> done;
    for (int i = 0; i < 200; ++i) {
        asio::post(runtime.executor(), [&] {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Gives any other thread that runs this loop the time to start the next handler.
            for (int k = 0; k < 200; ++k) std::this_thread::yield();
            --running;
            if (--left == 0) done.set_value();
        });
    }
    done.get_future().get();
    EXPECT_EQ(most.load(), 1);
}

// Holds a socket and a timer of `other` and waits on its own loop for ever.
asio::awaitable<void> hold_other_loop(asio::any_io_executor other, std::promise<void>& holding) {
    asio::ip::udp::socket socket(other);
    socket.open(asio::ip::udp::v4());
    asio::steady_timer timer(other, std::chrono::hours(1));
    asio::steady_timer wait(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
    holding.set_value();
    co_await wait.async_wait(asio::use_awaitable);
}

TEST(Runtime, EndsWhileTasksHoldSocketsOfOtherLoops) {
    // Each loop's task holds the other loop's socket: whichever loop ends first, a socket of
    // the other is dropped with it (the sanitizer judges what that touches).
    std::promise<void> first;
    std::promise<void> second;
    {
        Runtime runtime(2);
        const auto one = next_loop(runtime.executor());
        const auto two = next_loop(runtime.executor());
        asio::co_spawn(one, hold_other_loop(two, first), asio::detached);
        asio::co_spawn(two, hold_other_loop(one, second), asio::detached);
        first.get_future().get();
        second.get_future().get();
    }
    SUCCEED();
}

}  // namespace
}  // namespace vesk::core
