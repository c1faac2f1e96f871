/*
 * A coroutine mutex whose state is shared by the mutex and its guards, so a guard can outlive the
 * AsyncMutex. lock() either takes the free lock at once or queues a waiter, and a guard's release
 * hands the lock to the queue's front or marks it free.
 */
#include "core/async_mutex.h"

#include <deque>

#include "core/waiter.h"

namespace vesk::core {

struct AsyncMutex::State : detail::WaitableState {
    bool locked = false;
    std::deque<std::shared_ptr<detail::Waiter>> waiters;

    void forget(detail::Waiter* waiter) override {
        std::erase_if(waiters, [waiter](const auto& w) { return w.get() == waiter; });
    }

    // Ownership passes straight to the next waiter, so nobody can barge in between.
    void unlock() {
        detail::StateLock lock(*this);
        if (waiters.empty()) {
            locked = false;
            return;
        }
        auto next = std::move(waiters.front());
        waiters.pop_front();
        // `locked` stays true across the handover, so a try_lock() before the waiter resumes still
        // fails.
        detail::complete(*this, *next);
    }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // Frees the lock held so far before taking over the other one; a moved-from guard has a
        // null state and releases nothing.
        if (state_) state_->unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() {
    if (state_) state_->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto state = state_;
    auto waiter = std::make_shared<detail::Waiter>();
    auto ready = [&state] {
        if (state->locked) return false;
        state->locked = true;
        return true;
    };
    auto park = [&state, &waiter] { state->waiters.push_back(waiter); };
    co_await detail::suspend(state, waiter, ready, park);
    // The lock is already ours here, taken by `ready` or passed on by unlock(), so the guard only
    // adopts it.
    co_return Guard(state);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::scoped_lock lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

}  // namespace vesk::core
