#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace vesk::core {

// A mutex that may be held across co_await. Waiters are served first come, first served;
// a waiter that is cancelled gives up its turn. Not movable; lock() from any thread.
class AsyncMutex {
    struct State;

public:
    // Holds the lock until destroyed; moving hands the lock on.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();

private:
    std::shared_ptr<State> state_;
};

}  // namespace vesk::core
