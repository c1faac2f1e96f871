#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <optional>

#include "core/cancellation.h"

namespace vesk::core {

// Spreads what several tasks would do at the same moment: turns come at least `gap` apart.
// A held pacer gives no turn before open_with_turn(), which takes the first one itself for an
// actor that goes the moment it can without asking. Thread-safe; a turn whose wait is
// cancelled goes unused, and the next one still keeps the gap from it.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit Pacer(Clock::duration gap, bool held = false);

    // Returns at the caller's turn: at once when the last turn is at least `gap` ago (and the
    // pacer is open). Callers that waited for the opening go in the order they wake.
    boost::asio::awaitable<void> turn();
    // Counts now as a turn taken and opens the pacer. Calls after the first are turns too.
    void open_with_turn();

private:
    const Clock::duration gap_;
    CancellationToken opened_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_;
};

}  // namespace vesk::core
