#include "core/waiter.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vesk::core::detail {

namespace asio = boost::asio;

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
    };
    // use_awaitable turns an operation_aborted completion into a thrown system_error.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        initiate, asio::use_awaitable);
}

}  // namespace vesk::core::detail
