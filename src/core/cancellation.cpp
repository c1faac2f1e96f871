/*
 * Implements a stop signal whose copies share one mutex-guarded state, holding a flag and a list
 * of parked waiters. Waiting hands a readiness test and a parking step to the suspend helper,
 * while cancelling sets the flag and then completes whoever is parked.
 */
#include "core/cancellation.h"

#include <algorithm>
#include <list>

#include "core/waiter.h"

namespace vesk::core {

struct CancellationToken::State : detail::WaitableState {
    bool cancelled = false;
    std::list<std::shared_ptr<detail::Waiter>> waiters;

    void forget(detail::Waiter* waiter) override {
        waiters.remove_if([waiter](const auto& w) { return w.get() == waiter; });
    }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() {
    detail::StateLock lock(*state_);
    // A repeated cancel ends here, since the first one already emptied the list.
    if (state_->cancelled) return;
    state_->cancelled = true;
    for (auto& waiter : state_->waiters) detail::complete(*state_, *waiter);
    state_->waiters.clear();
}

bool CancellationToken::is_cancelled() const {
    std::scoped_lock lock(state_->mutex);
    return state_->cancelled;
}

boost::asio::awaitable<void> CancellationToken::wait() const {
    // The copy lives in the coroutine frame and keeps the state alive during suspension, even if
    // the token is destroyed.
    auto state = state_;
    auto waiter = std::make_shared<detail::Waiter>();
    auto ready = [&state] { return state->cancelled; };
    auto park = [&state, &waiter] { state->waiters.push_back(waiter); };
    co_await detail::suspend(state, waiter, ready, park);
}

}  // namespace vesk::core
