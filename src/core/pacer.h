#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <optional>

namespace vesk::core {

// Spreads what several tasks would do at the same moment: turns come at least `gap` apart, in
// the order they were asked for. Thread-safe; a turn whose wait is cancelled goes unused, and
// the next one still keeps the gap from it.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit Pacer(Clock::duration gap) : gap_(gap) {}

    // Returns at the caller's turn: at once when the last turn is at least `gap` ago.
    boost::asio::awaitable<void> turn();

private:
    const Clock::duration gap_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_;
};

}  // namespace vesk::core
