#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vesk::rns {

// Keeps one handler of a FanOut registered while it lives; move-only. Destroying or
// reset()ting it unregisters the handler; a call already running on another thread may still
// finish afterwards, so handlers capture what they use by shared_ptr.
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        if (cancel_) std::exchange(cancel_, nullptr)();
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

private:
    template <typename>
    friend class FanOut;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    std::function<void()> cancel_;
};

// Hands each event to every registered handler, in registration order, on the emitting
// thread and without any lock held, so a handler may call back into its emitter. Handlers
// must not block: they run on I/O threads. Thread-safe.
template <typename Event>
class FanOut {
public:
    using Handler = std::function<void(const Event&)>;

    FanOut() : state_(std::make_shared<State>()) {}
    FanOut(const FanOut&) = delete;
    FanOut& operator=(const FanOut&) = delete;

    [[nodiscard]] Subscription subscribe(Handler handler) {
        auto shared = std::make_shared<const Handler>(std::move(handler));
        std::uint64_t id = 0;
        {
            std::scoped_lock lock(state_->mutex);
            id = ++state_->next_id;
            auto next = std::make_shared<List>(*state_->handlers);
            next->emplace_back(id, std::move(shared));
            state_->handlers = std::move(next);
        }
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, id] {
            auto state = weak.lock();
            if (!state) return;
            std::scoped_lock lock(state->mutex);
            auto next = std::make_shared<List>();
            for (const auto& entry : *state->handlers) {
                if (entry.first != id) next->push_back(entry);
            }
            state->handlers = std::move(next);
        });
    }

    // Returns the number of handlers that got the event.
    std::size_t emit(const Event& event) const {
        std::shared_ptr<const List> handlers;
        {
            std::scoped_lock lock(state_->mutex);
            handlers = state_->handlers;
        }
        for (const auto& entry : *handlers) (*entry.second)(event);
        return handlers->size();
    }

    bool empty() const {
        std::scoped_lock lock(state_->mutex);
        return state_->handlers->empty();
    }

private:
    using List = std::vector<std::pair<std::uint64_t, std::shared_ptr<const Handler>>>;
    struct State {
        std::mutex mutex;
        std::shared_ptr<const List> handlers = std::make_shared<List>();
        std::uint64_t next_id = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace vesk::rns
