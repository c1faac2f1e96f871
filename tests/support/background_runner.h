#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace vesk::testing {

// An io_context served by a background thread, for services whose own tasks never end: the
// context is stopped when the test is done. run() waits for one task, at most `patience`.
class BackgroundRunner {
public:
    explicit BackgroundRunner(std::chrono::steady_clock::duration patience = std::chrono::seconds(20))
        : patience_(patience), work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
    ~BackgroundRunner() {
        context_.stop();
        thread_.join();
    }
    BackgroundRunner(const BackgroundRunner&) = delete;
    BackgroundRunner& operator=(const BackgroundRunner&) = delete;

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        auto future = boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
        if (future.wait_for(patience_) != std::future_status::ready) {
            throw std::runtime_error("task did not finish in time");
        }
        return future.get();
    }
    template <typename T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
    }
    boost::asio::io_context& context() { return context_; }

private:
    std::chrono::steady_clock::duration patience_;
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace vesk::testing
