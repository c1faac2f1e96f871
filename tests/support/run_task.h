#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace vesk::testing {

// Runs `task` to its end on a fresh io_context (with `threads` threads) and returns its
// result; an exception escaping the task is rethrown here.
template <typename T>
T run_task(boost::asio::awaitable<T> task, unsigned threads = 1) {
    boost::asio::io_context context;
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
    });
    std::vector<std::thread> extra;
    for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&] { context.run(); });
    context.run();
    for (auto& t : extra) t.join();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void run_task(boost::asio::awaitable<void> task, unsigned threads = 1) {
    boost::asio::io_context context;
    std::exception_ptr error;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { error = e; });
    std::vector<std::thread> extra;
    for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&] { context.run(); });
    context.run();
    for (auto& t : extra) t.join();
    if (error) std::rethrow_exception(error);
}

// Runs what is ready on `context` until every task waits (on a queue, lock, timer or socket),
// without waiting for any timer to expire.
inline void run_until_parked(boost::asio::io_context& context) {
    context.restart();
    while (context.poll() > 0) {
    }
}

// Runs `task` on a fresh io_context and stops the context when it ends, so that the tasks it
// started (services whose loops never end by themselves) go with it.
inline void run_and_stop(boost::asio::awaitable<void> task) {
    boost::asio::io_context context;
    std::exception_ptr error;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
        error = e;
        context.stop();
    });
    context.run();
    if (error) std::rethrow_exception(error);
}

}  // namespace vesk::testing
