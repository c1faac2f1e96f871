#include "support/delayed_path.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

// TCP through a relay at one end of the path, its writer and reader at the other: what is
// sent crosses the path twice and arrives whole, each connect takes at least a round trip, a
// rated path is no faster than its rate, and what the path lost or had no room for is counted.
TEST(DelayedPath, CarriesTcpWholeWithItsRoundTripLossAndRate) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
    struct Case {
        std::string name;
        PathOptions options;
        std::size_t bytes;
        bool lossy;  // some packets are lost or dropped for room
    };
    PathOptions lossy{.delay = 10ms, .loss = 0.01};
    PathOptions rated{.delay = 5ms, .rate = 2'000'000, .queue_packets = 64};
    const Case cases[] = {
        {"50 ms each way", PathOptions{.delay = 50ms}, 16'000'000, false},
        {"1 % loss", lossy, 2'000'000, true},
        {"2 MB/s with a short queue", rated, 2'000'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto relay = NetNamespace::create();
        auto ends = NetNamespace::create();
        if (!relay || !ends) GTEST_SKIP() << "cannot make network namespaces";
        auto path = DelayedPath::create(*relay, *ends, c.options);
        if (!path) GTEST_SKIP() << "cannot make TUN devices";
        const auto got = relay_transfer(*relay, DelayedPath::address_a(), *ends, c.bytes);
        EXPECT_EQ(got.received, c.bytes);
        EXPECT_EQ(got.intact, c.bytes);
        const double round_trip = 2 * std::chrono::duration<double>(c.options.delay).count();
        EXPECT_GE(got.connect_seconds, round_trip);
        if (c.options.rate > 0) {
            // Each way has its rate and the two crossings overlap: one crossing's time at least.
            EXPECT_GE(got.seconds, static_cast<double>(c.bytes) / c.options.rate * 0.9);
        }
        const auto counts = path->counts();
        EXPECT_GT(counts.forwarded, c.bytes / 1500);
        if (c.lossy) {
            EXPECT_GT(counts.lost + counts.overflowed, 0u);
        } else {
            EXPECT_EQ(counts.lost + counts.overflowed, 0u);
        }
        std::printf("[ figures  ] %s: %.1f MB/s, connect %.0f ms\n", c.name.c_str(),
                    got.bytes_per_second() / 1e6, got.connect_seconds * 1e3);
        path->stop();
    }
}

}  // namespace
}  // namespace vesk::testing
