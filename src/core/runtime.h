#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::core {

// Starts `task` on its own strand of `executor`. An exception that escapes the task is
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
// after a while without work. Thread-safe.
class BlockingPool {
public:
    static BlockingPool& instance();
    void submit(std::function<void()> job);

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

private:
    BlockingPool() = default;
    struct Impl;
    Impl* impl();
};

// Runs `job` on the blocking pool and resumes the caller on its own executor with the result.
// An exception thrown by `job` is rethrown in the caller.
template <typename F>
auto run_blocking(F job) -> boost::asio::awaitable<std::invoke_result_t<F&>>;

// The node's runtime: one io_context run by one thread per processor.
class Runtime {
public:
    explicit Runtime(unsigned threads = std::max(1u, std::thread::hardware_concurrency()));
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    void stop();

private:
    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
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
        // The job counts as work of the caller's context, so the context outlives it: a run()
        // that ends while a job is away would free what the job's completion still uses.
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        auto work = [job = std::move(job), h = std::move(handler),
                     guard = std::move(guard)]() mutable {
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
            auto executor = asio::get_associated_executor(h);
            asio::post(executor, [h = std::move(h), out]() mutable { std::move(h)(out); });
            guard.reset();
        };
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
