/*
 * A fair reader-writer lock for coroutines, built on one queue for both kinds of request. A
 * request that finds the lock compatible and the queue empty is granted at once; others are
 * parked. Each release, and each waiter removed, runs grant() to admit whoever can now go.
 */
#include "core/async_rwlock.h"

#include <deque>

#include "core/waiter.h"

namespace vesk::core {

namespace {
struct RwWaiter : detail::Waiter {
    bool write = false;
};
}  // namespace

struct AsyncRwLock::State : detail::WaitableState {
    int readers = 0;
    bool writer = false;
    std::deque<std::shared_ptr<RwWaiter>> waiters;

    void forget(detail::Waiter* waiter) override {
        std::erase_if(waiters, [waiter](const auto& w) { return w.get() == waiter; });
        grant();  // a cancelled writer may have been holding readers back
    }

    // Grants the front of the queue while it can run; with `mutex` held.
    void grant() {
        // With readers R1, R2, a writer W and R3 queued on a free lock, R1 and R2 are admitted and
        // W stops the loop. The last reader's release admits W, and W's release admits R3.
        while (!waiters.empty() && !writer) {
            auto& front = waiters.front();
            if (front->write) {
                if (readers > 0) return;
                writer = true;
            } else {
                // Counted on the waiter's behalf before it resumes, so no writer can slip in
                // meanwhile.
                ++readers;
            }
            // `front` refers into the deque, so it must be used before the pop.
            detail::complete(*this, *front);
            waiters.pop_front();
        }
    }

    void release(bool write) {
        detail::StateLock lock(*this);
        if (write) {
            writer = false;
        } else {
            --readers;
        }
        grant();
    }
};

AsyncRwLock::Guard::~Guard() {
    if (state_) state_->release(write_);
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::read() {
    auto state = state_;
    auto waiter = std::make_shared<RwWaiter>();
    auto ready = [&state] {
        // The queue check keeps new readers from overtaking a parked writer, which a steady stream
        // of them could starve.
        if (state->writer || !state->waiters.empty()) return false;
        ++state->readers;
        return true;
    };
    auto park = [&state, &waiter] { state->waiters.push_back(waiter); };
    co_await detail::suspend(state, waiter, ready, park);
    co_return Guard(state, false);
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::write() {
    auto state = state_;
    auto waiter = std::make_shared<RwWaiter>();
    waiter->write = true;
    auto ready = [&state] {
        if (state->writer || state->readers > 0 || !state->waiters.empty()) return false;
        state->writer = true;
        return true;
    };
    auto park = [&state, &waiter] { state->waiters.push_back(waiter); };
    co_await detail::suspend(state, waiter, ready, park);
    co_return Guard(state, true);
}

}  // namespace vesk::core
