#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vesk::core {

// A reader-writer lock that may be held across co_await. Fair: requests are granted in
// arrival order, so a waiting writer holds back readers that came after it. Not movable.
class AsyncRwLock {
    struct State;

public:
    // Holds a read or a write lock until destroyed.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)), write_(other.write_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        friend class AsyncRwLock;
        Guard(std::shared_ptr<State> state, bool write) : state_(std::move(state)), write_(write) {}
        std::shared_ptr<State> state_;
        bool write_;
    };

    AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    boost::asio::awaitable<Guard> read();
    boost::asio::awaitable<Guard> write();

private:
    std::shared_ptr<State> state_;
};

}  // namespace vesk::core
