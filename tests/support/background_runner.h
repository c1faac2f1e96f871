#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk::testing {

// An io_context served by `threads` background threads, for services whose own tasks never end
// and for tests whose own thread plays the peer: the context is stopped when the test is done.
// run() waits for one task, at most `patience`. Each task has a strand of its own, as the
// node's tasks do: the halves of a `||` inside it must not run on two threads at once.
class BackgroundRunner {
public:
    explicit BackgroundRunner(
        std::chrono::steady_clock::duration patience = std::chrono::seconds(20),
        unsigned threads = 1)
        : patience_(patience), work_(context_.get_executor()) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~BackgroundRunner() {
        context_.stop();
        for (auto& thread : threads_) thread.join();
    }
    BackgroundRunner(const BackgroundRunner&) = delete;
    BackgroundRunner& operator=(const BackgroundRunner&) = delete;

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        auto future = boost::asio::co_spawn(boost::asio::make_strand(context_), std::move(task),
                                            boost::asio::use_future);
        if (future.wait_for(patience_) != std::future_status::ready) {
            throw std::runtime_error("task did not finish in time");
        }
        return future.get();
    }
    template <typename T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(boost::asio::make_strand(context_), std::move(task),
                                     boost::asio::use_future);
    }
    boost::asio::io_context& context() { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }

private:
    std::chrono::steady_clock::duration patience_;
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace vesk::testing
