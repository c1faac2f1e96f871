#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/result.h"
#include "core/waiter.h"

namespace vesk::core {

// Why Broadcast receive gave no item: the receiver fell behind by `lagged` items (they are
// gone; the next receive gives the oldest kept one), or the sender closed and all is read.
struct BroadcastRecvError {
    enum class Kind { Lagged, Closed };
    Kind kind;
    std::uint64_t lagged = 0;
};

// A fan-out channel: every receiver sees every item sent after it subscribed. send() never
// waits; when a receiver is `capacity` items behind, the oldest item is dropped for it and
// its next receive reports the lag. Share through a shared_ptr; thread-safe.
template <typename T>
class Broadcast {
    struct State;

public:
    class Receiver {
    public:
        // The next item, or why there is none. A cancelled receive takes nothing.
        boost::asio::awaitable<Result<T, BroadcastRecvError>> receive();

        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver();

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<State> state, std::uint64_t next)
            : state_(std::move(state)), next_(next) {}
        std::shared_ptr<State> state_;
        std::uint64_t next_;
    };

    explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>()) {
        if (capacity == 0) throw std::logic_error("Broadcast needs a capacity");
        state_->capacity = capacity;
    }

    // Returns the number of receivers the item was offered to.
    std::size_t send(T item);
    Receiver subscribe();
    void close();

private:
    struct State : detail::WaitableState {
        std::size_t capacity = 1;
        std::deque<T> buffer;
        std::uint64_t head = 0;  // sequence number of buffer.front()
        std::size_t receivers = 0;
        bool closed = false;
        std::list<std::shared_ptr<detail::Waiter>> waiters;

        void forget(detail::Waiter* waiter) override {
            waiters.remove_if([waiter](const auto& w) { return w.get() == waiter; });
        }
        std::uint64_t tail() const { return head + buffer.size(); }
    };

    std::shared_ptr<State> state_;
};

template <typename T>
std::size_t Broadcast<T>::send(T item) {
    detail::StateLock lock(*state_);
    if (state_->closed || state_->receivers == 0) return 0;
    state_->buffer.push_back(std::move(item));
    if (state_->buffer.size() > state_->capacity) {
        state_->buffer.pop_front();
        ++state_->head;
    }
    for (auto& waiter : state_->waiters) detail::complete(*state_, *waiter);
    state_->waiters.clear();
    return state_->receivers;
}

template <typename T>
typename Broadcast<T>::Receiver Broadcast<T>::subscribe() {
    std::scoped_lock lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->tail());
}

template <typename T>
void Broadcast<T>::close() {
    detail::StateLock lock(*state_);
    state_->closed = true;
    for (auto& waiter : state_->waiters) detail::complete(*state_, *waiter);
    state_->waiters.clear();
}

template <typename T>
Broadcast<T>::Receiver::~Receiver() {
    if (!state_) return;
    std::scoped_lock lock(state_->mutex);
    --state_->receivers;
}

template <typename T>
boost::asio::awaitable<Result<T, BroadcastRecvError>> Broadcast<T>::Receiver::receive() {
    auto state = state_;
    for (;;) {
        std::optional<Result<T, BroadcastRecvError>> outcome;
        auto waiter = std::make_shared<detail::Waiter>();
        auto ready = [&] {
            if (next_ < state->head) {
                auto lag = state->head - next_;
                next_ = state->head;
                outcome.emplace(unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, lag}));
                return true;
            }
            if (next_ < state->tail()) {
                outcome.emplace(state->buffer[static_cast<std::size_t>(next_ - state->head)]);
                ++next_;
                return true;
            }
            if (state->closed) {
                outcome.emplace(unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed, 0}));
                return true;
            }
            return false;
        };
        auto park = [&] { state->waiters.push_back(waiter); };
        co_await detail::suspend(state, waiter, ready, park);
        if (outcome) co_return std::move(*outcome);
    }
}

}  // namespace vesk::core
