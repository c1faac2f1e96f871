#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/waiter.h"

namespace vesk::core {

enum class TrySend { Sent, Full, Closed };

// A bounded multi-producer, multi-consumer FIFO queue. A full queue makes send() wait
// (back-pressure); receivers and senders are each served first come, first served. close()
// refuses further sends but still delivers what is queued; then receive() gives nullopt.
// A cancelled receiver gives up its turn and takes no item. Share it through a shared_ptr;
// every member may be called from any thread.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : state_(std::make_shared<State>()) {
        if (capacity == 0) throw std::logic_error("BoundedQueue needs a capacity");
        state_->capacity = capacity;
    }
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits for room; false when the queue is (or becomes) closed, and the item is dropped.
    boost::asio::awaitable<bool> send(T item);
    TrySend try_send(T item);

    // The next item, or nullopt once the queue is closed and empty.
    boost::asio::awaitable<std::optional<T>> receive();
    std::optional<T> try_receive();

    void close();
    bool is_closed() const {
        std::scoped_lock lock(state_->mutex);
        return state_->closed;
    }
    std::size_t size() const {
        std::scoped_lock lock(state_->mutex);
        return state_->items.size();
    }
    std::size_t capacity() const { return state_->capacity; }

private:
    struct ReceiveWaiter : detail::Waiter {
        std::optional<T> item;
    };
    struct SendWaiter : detail::Waiter {
        std::optional<T> item;
        bool accepted = false;
    };
    struct State : detail::WaitableState {
        std::size_t capacity = 1;
        bool closed = false;
        std::deque<T> items;
        std::deque<std::shared_ptr<ReceiveWaiter>> receivers;
        std::deque<std::shared_ptr<SendWaiter>> senders;

        void forget(detail::Waiter* waiter) override {
            std::erase_if(receivers, [waiter](const auto& w) { return w.get() == waiter; });
            std::erase_if(senders, [waiter](const auto& w) { return w.get() == waiter; });
        }

        // With `mutex` held: take a parked sender's item into the freed slot.
        void admit_sender() {
            if (senders.empty() || items.size() >= capacity) return;
            auto sender = std::move(senders.front());
            senders.pop_front();
            items.push_back(std::move(*sender->item));
            sender->accepted = true;
            detail::complete(*this, *sender);
        }

        // With `mutex` held: place an item, preferring a parked receiver. False when full.
        bool place(T& item) {
            if (!receivers.empty()) {
                auto receiver = std::move(receivers.front());
                receivers.pop_front();
                receiver->item = std::move(item);
                detail::complete(*this, *receiver);
                return true;
            }
            if (items.size() >= capacity) return false;
            items.push_back(std::move(item));
            return true;
        }
    };

    std::shared_ptr<State> state_;
};

template <typename T>
boost::asio::awaitable<bool> BoundedQueue<T>::send(T item) {
    auto state = state_;
    auto waiter = std::make_shared<SendWaiter>();
    bool sent = false;
    auto ready = [&] {
        if (state->closed) return true;
        // Senders already parked go first.
        if (state->senders.empty() && state->place(item)) {
            sent = true;
            return true;
        }
        return false;
    };
    auto park = [&] {
        waiter->item = std::move(item);
        state->senders.push_back(waiter);
    };
    co_await detail::suspend(state, waiter, ready, park);
    co_return sent || waiter->accepted;
}

template <typename T>
TrySend BoundedQueue<T>::try_send(T item) {
    detail::StateLock lock(*state_);
    if (state_->closed) return TrySend::Closed;
    if (!state_->senders.empty() || !state_->place(item)) return TrySend::Full;
    return TrySend::Sent;
}

template <typename T>
boost::asio::awaitable<std::optional<T>> BoundedQueue<T>::receive() {
    auto state = state_;
    auto waiter = std::make_shared<ReceiveWaiter>();
    auto ready = [&] {
        if (!state->items.empty()) {
            waiter->item = std::move(state->items.front());
            state->items.pop_front();
            state->admit_sender();
            return true;
        }
        return state->closed;
    };
    auto park = [&] { state->receivers.push_back(waiter); };
    co_await detail::suspend(state, waiter, ready, park);
    co_return std::move(waiter->item);
}

template <typename T>
std::optional<T> BoundedQueue<T>::try_receive() {
    detail::StateLock lock(*state_);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->admit_sender();
    return item;
}

template <typename T>
void BoundedQueue<T>::close() {
    detail::StateLock lock(*state_);
    if (state_->closed) return;
    state_->closed = true;
    // Receivers only park on an empty queue, so they get nothing; senders keep their items.
    for (auto& receiver : state_->receivers) detail::complete(*state_, *receiver);
    state_->receivers.clear();
    for (auto& sender : state_->senders) detail::complete(*state_, *sender);
    state_->senders.clear();
}

}  // namespace vesk::core
