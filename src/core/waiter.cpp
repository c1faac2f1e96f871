#include "core/waiter.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>
#include <vector>

namespace vesk::core::detail {

namespace asio = boost::asio;

namespace {

// The parked waiters of one execution context. A parked coroutine's handler lives in its
// primitive's state, out of the context's reach: were the context to end without waking it,
// nothing would destroy it, and its frames would keep (and leak) all they hold, the primitive
// among them. So at the context's shutdown each waiter still parked is taken back from its
// primitive and its handler destroyed, as the context destroys the handlers it holds itself.
class ParkedWaiters : public asio::execution_context::service {
public:
    using key_type = ParkedWaiters;
    static inline asio::execution_context::id id;
    explicit ParkedWaiters(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<WaitableState>& state, const std::shared_ptr<Waiter>& waiter) {
        std::scoped_lock lock(mutex_);
        if (parked_.size() >= next_sweep_) {
            // A waiter that resumed is gone with its coroutine's frame.
            std::erase_if(parked_, [](const Entry& e) { return e.waiter.expired(); });
            next_sweep_ = 2 * parked_.size() + 64;
        }
        parked_.push_back({state, waiter});
    }

private:
    struct Entry {
        std::weak_ptr<WaitableState> state;
        std::weak_ptr<Waiter> waiter;
    };

    void shutdown() override {
        std::vector<Entry> parked;
        {
            std::scoped_lock lock(mutex_);
            parked.swap(parked_);
        }
        for (const auto& entry : parked) {
            auto state = entry.state.lock();
            auto waiter = entry.waiter.lock();
            if (!state || !waiter) continue;
            std::unique_ptr<Waiter::Resumer> handler;
            {
                std::scoped_lock guard(state->mutex);
                if (waiter->done) continue;
                state->forget(waiter.get());
                waiter->done = true;
                handler = std::move(waiter->handler);
            }
            // Outside every lock: the frames it ends may use this primitive or others.
            handler.reset();
        }
    }

    std::mutex mutex_;
    std::vector<Entry> parked_;
    std::size_t next_sweep_ = 64;
};

}  // namespace

void StateLock::unlock() {
    if (!lock_.owns_lock()) return;
    auto woken = std::move(state_.woken);
    state_.woken.clear();
    lock_.unlock();
    for (auto& r : woken) {
        asio::post(r.executor, [h = std::move(r.handler), ec = r.ec]() mutable { h->resume(ec); });
    }
}

void complete(WaitableState& state, Waiter& waiter, boost::system::error_code ec) {
    waiter.done = true;
    state.woken.push_back(Resumption{std::move(waiter.handler), waiter.executor, ec});
}

asio::awaitable<void> suspend(std::shared_ptr<WaitableState> state,
                              std::shared_ptr<Waiter> waiter,
                              const std::function<bool()>& ready,
                              const std::function<void()>& park) {
    waiter->executor = co_await asio::this_coro::executor;
    auto initiate = [&](auto handler) {
        StateLock lock(*state);
        if (ready()) {
            waiter->done = true;
            lock.unlock();
            asio::post(waiter->executor, [h = std::move(handler)]() mutable {
                std::move(h)(boost::system::error_code{});
            });
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        using Handler = decltype(handler);
        waiter->handler = std::make_unique<Waiter::ResumerOf<Handler>>(std::move(handler));
        if (slot.is_connected()) {
            std::weak_ptr<WaitableState> weak_state = state;
            std::weak_ptr<Waiter> weak_waiter = waiter;
            slot.assign([weak_state, weak_waiter](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                auto s = weak_state.lock();
                auto w = weak_waiter.lock();
                if (!s || !w) return;
                StateLock guard(*s);
                if (w->done) return;
                s->forget(w.get());
                complete(*s, *w, asio::error::operation_aborted);
            });
        }
        park();
        asio::use_service<ParkedWaiters>(asio::query(waiter->executor, asio::execution::context))
            .add(state, waiter);
    };
    // use_awaitable turns an operation_aborted completion into a thrown system_error.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        initiate, asio::use_awaitable);
}

}  // namespace vesk::core::detail
