/*
 * Reserves time slots: a caller claims the next free slot under the lock, then sleeps until it
 * with the lock released.
 */
#include "core/pacer.h"

#include <algorithm>

#include "core/runtime.h"

namespace vesk::core {

Pacer::Pacer(Clock::duration gap, bool held) : gap_(gap) {
    if (!held) opened_.cancel();
}

boost::asio::awaitable<void> Pacer::turn() {
    if (!opened_.is_cancelled()) co_await opened_.wait();
    const auto now = Clock::now();
    Clock::time_point mine = now;
    {
        std::scoped_lock lock(mutex_);
        // With a 100 ms gap, three callers at time 0 get slots 0, 100 and 200.
        if (last_) mine = std::max(now, *last_ + gap_);
        last_ = mine;
    }
    if (mine > now) co_await sleep_for(mine - now);
}

void Pacer::open_with_turn() {
    {
        std::scoped_lock lock(mutex_);
        const auto now = Clock::now();
        last_ = last_ ? std::max(now, *last_ + gap_) : now;
    }
    opened_.cancel();
}

}  // namespace vesk::core
