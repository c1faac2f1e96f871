#include "core/pacer.h"

#include <algorithm>

#include "core/runtime.h"

namespace vesk::core {

boost::asio::awaitable<void> Pacer::turn() {
    const auto now = Clock::now();
    Clock::time_point mine = now;
    {
        std::scoped_lock lock(mutex_);
        if (last_) mine = std::max(now, *last_ + gap_);
        last_ = mine;
    }
    if (mine > now) co_await sleep_for(mine - now);
}

}  // namespace vesk::core
