/*
 * Counts lines in windows that begin with the first call after the last window ran out, not at
 * fixed times.
 */
#include "core/rate_limited_log.h"

#include <utility>

namespace vesk::core {

RateLimitedLog::RateLimitedLog(Clock::duration interval, std::uint64_t burst,
                               std::function<Clock::time_point()> now)
    : interval_(interval), burst_(burst), now_(std::move(now)) {}

bool RateLimitedLog::allow() {
    const auto at = now_();
    std::scoped_lock lock(mutex_);
    if (!started_ || at >= next_) {
        started_ = true;
        next_ = at + interval_;
        passed_ = 0;
    }
    if (passed_ >= burst_) {
        ++holding_;
        return false;
    }
    ++passed_;
    // Moves the count out and zeroes it, so the next line of the same burst reports 0.
    held_back_ = std::exchange(holding_, 0);
    return true;
}

std::uint64_t RateLimitedLog::held_back() const {
    std::scoped_lock lock(mutex_);
    return held_back_;
}

}  // namespace vesk::core
