#pragma once

#include <chrono>
#include <cstdint>

#include "rns/transport.h"

namespace vesk::rns::testing {

// A clock the test moves by hand, a day after the epoch of steady_clock. advance() moves both
// readings (the Unix one by the whole seconds passed since the start); moving `now` alone keeps
// the Unix time where it is.
struct ManualClock {
    static constexpr std::uint64_t start_unix = 1767225600;
    static constexpr auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(24);

    std::chrono::steady_clock::time_point now = start;
    std::uint64_t unix = start_unix;

    TransportClock clock() {
        return TransportClock{[this] { return now; }, [this] { return unix; }};
    }
    void advance(std::chrono::milliseconds by) {
        now += by;
        unix =
            start_unix + static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
    }
};

// A transport configuration on `clock`, the rest default.
inline TransportConfig config_with(ManualClock& clock) {
    TransportConfig config;
    config.clock = clock.clock();
    return config;
}

}  // namespace vesk::rns::testing
