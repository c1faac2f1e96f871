#include "core/rate_limited_log.h"

namespace vesk::core {

std::optional<std::uint64_t> RateLimitedLog::note(Clock::time_point now) {
    std::scoped_lock lock(mutex_);
    ++held_;
    if (last_line_ && now - *last_line_ < interval_) return std::nullopt;
    last_line_ = now;
    const std::uint64_t count = held_;
    held_ = 0;
    return count;
}

}  // namespace vesk::core
