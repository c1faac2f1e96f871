#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::core {

// Starts `task` on its own strand of `executor`, or of next_loop(executor) when that is one
// loop of a Runtime. An exception that escapes the task is
// logged with the task's name (cancellation is not); the task ends, the node carries on.
void spawn(const boost::asio::any_io_executor& executor, std::string name,
           boost::asio::awaitable<void> task);

// Waits without blocking the thread; throws operation_aborted when cancelled.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Races `task` against `limit`: the result, or nullopt when time ran out (then the task was
// cancelled at its next co_await).
template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                                      boost::asio::awaitable<T> task);
// For a task without a value: true when it finished in time.
boost::asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit,
                                          boost::asio::awaitable<void> task);

// The process's pool for blocking work: threads are started on demand, up to 512, and end
// after a while without work, but not once the process has begun to exit. Thread-safe.
class BlockingPool {
public:
    static BlockingPool& instance();
    void submit(std::function<void()> job);
    // True once the pool's exit handler ran: from then on no worker ends. It runs before the
    // exit clean-up of OpenSSL, whichever of the two the process used first.
    bool exiting();

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

private:
    BlockingPool() = default;
    struct Impl;
    Impl* impl();
};

// The jobs of one execution context that are away on the blocking pool. The context's shutdown
// waits for them (at most `shutdown_patience`), so a finishing job never touches a freed context;
// a job still running then is abandoned and leaks what it holds of the context.
class BlockingJobs {
public:
    static constexpr auto shutdown_patience = std::chrono::seconds(5);
    static std::shared_ptr<BlockingJobs> of(boost::asio::execution_context& context);

    void start();
    // Runs `deliver` while the context is alive, `abandon` otherwise; then the job is done.
    void finish(const std::function<void()>& deliver, const std::function<void()>& abandon);
    // Called by the context's shutdown.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
    bool closed_ = false;
};

// Runs `job` on the blocking pool and resumes the caller on its own executor with the result.
// An exception thrown by `job` is rethrown in the caller.
template <typename F>
auto run_blocking(F job) -> boost::asio::awaitable<std::invoke_result_t<F&>>;

// Processors this process may run on (its CPU affinity, as taskset or a cpuset sets it), at
// least 1: more I/O threads than that only take turns on the same processors.
unsigned usable_processors();

// The executor of the next event loop, in turn, of the Runtime whose loop `executor` belongs to;
// `executor` itself when it belongs to no Runtime (an io_context of its own, however many
// threads run it) or is a strand or other adapted executor, whose user wants work to go there.
// Where a connection or a task is placed on it, it stays.
boost::asio::any_io_executor next_loop(const boost::asio::any_io_executor& executor);

namespace detail {
struct LoopSpread;
}

// The node's runtime: one event loop (an io_context) per processor it may use, each run by a
// thread of its own. A handler runs on the thread whose loop heard its event, and no other
// thread is woken to poll meanwhile; work that another thread hands over is posted to the
// loop that owns it. next_loop() spreads new work over the loops.
class Runtime {
public:
    explicit Runtime(unsigned threads = usable_processors());
    // Stops the loops, joins their threads, then shuts every loop down before any is freed: a
    // handler dropped by one loop's shut-down may hold a socket or timer of another.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first loop: where services start (they spread their own work with next_loop()).
    boost::asio::io_context& context();
    boost::asio::any_io_executor executor();
    std::size_t loop_count() const { return loops_.size(); }
    void stop();

private:
    class Loop;

    std::shared_ptr<detail::LoopSpread> spread_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
};

// Template bodies.

template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                                      boost::asio::awaitable<T> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(task) || sleep_for(limit));
    if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
    co_return std::nullopt;
}

template <typename F>
auto run_blocking(F job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    using Outcome = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
    auto initiate = [&job](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto jobs = BlockingJobs::of(asio::query(executor, asio::execution::context));
        // The job counts as work of the caller's context, so a run() waiting for work outlives it.
        // Both are held apart so they end while the context is sure to be alive.
        auto guard = std::make_unique<asio::executor_work_guard<decltype(executor)>>(executor);
        auto held = std::make_unique<decltype(handler)>(std::move(handler));
        auto work = [job = std::move(job), held = std::move(held), guard = std::move(guard),
                     jobs]() mutable {
            auto out = std::make_shared<std::pair<Outcome, std::exception_ptr>>();
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                } else {
                    out->first.emplace(job());
                }
            } catch (...) {
                out->second = std::current_exception();
            }
            jobs->finish(
                [&] {
                    auto to = asio::get_associated_executor(*held);
                    asio::post(to, [h = std::move(*held), out]() mutable { std::move(h)(out); });
                    held.reset();
                    guard.reset();
                },
                [&] {
                    // The context is gone: what refers to it must never be touched again.
                    (void)held.release();
                    (void)guard.release();
                });
        };
        jobs->start();
        auto shared = std::make_shared<decltype(work)>(std::move(work));
        BlockingPool::instance().submit([shared] { (*shared)(); });
    };
    auto out =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(
                                          std::shared_ptr<std::pair<Outcome, std::exception_ptr>>)>(
            initiate, asio::use_awaitable);
    if (out->second) std::rethrow_exception(out->second);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out->first);
}

}  // namespace vesk::core
