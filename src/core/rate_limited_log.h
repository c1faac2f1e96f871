#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vesk::core {

// Lets `burst` log lines through per interval and counts the ones it holds back, so that
// lines a peer can trigger at will cannot fill the disk. Thread-safe.
//
//     if (limit.allow()) {
//         if (auto held = limit.held_back()) logger.info("... {} lines held back", held);
//         logger.info(...);
//     }
class RateLimitedLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimitedLog(Clock::duration interval, std::uint64_t burst = 1,
                            std::function<Clock::time_point()> now = &Clock::now);

    // True for the first `burst` lines of an interval; otherwise the line is counted as held
    // back.
    bool allow();
    // After allow() said true: how many lines it held back before this one.
    std::uint64_t held_back() const;

private:
    const Clock::duration interval_;
    const std::uint64_t burst_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    bool started_ = false;
    Clock::time_point next_{};
    std::uint64_t passed_ = 0;  // in the current interval
    std::uint64_t holding_ = 0;
    std::uint64_t held_back_ = 0;
};

}  // namespace vesk::core
