#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vesk::core {

// Lets one log line through per interval for an event that peers can repeat at will; the line
// that goes through carries how many events it stands for. Thread-safe.
class RateLimitedLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimitedLog(Clock::duration interval) : interval_(interval) {}

    // Counts one event. The number of events since the last line (this one included) when a
    // line is due now; nullopt when it is held back.
    std::optional<std::uint64_t> note(Clock::time_point now = Clock::now());

private:
    const Clock::duration interval_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_line_;
    std::uint64_t held_ = 0;
};

}  // namespace vesk::core
