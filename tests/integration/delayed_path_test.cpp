#include "support/delayed_path.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
    return in;
}

// A UDP socket bound to `address`:`port`, made in the calling thread's namespace.
sys::UniqueFd udp_socket(const std::string& address, std::uint16_t port) {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in in = ipv4(address, port);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) {
        throw std::runtime_error("cannot bind a UDP socket to " + address);
    }
    return fd;
}

std::uint16_t local_port(int fd) {
    sockaddr_in in{};
    socklen_t length = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    return ntohs(in.sin_port);
}

// TCP through a relay at one end of the path, its writer and reader at the other: what is
// sent crosses the path twice and arrives whole, each connect takes at least a round trip, a
// rated path is no faster than its rate, and what the path lost is counted.
TEST(DelayedPath, CarriesTcpWholeWithItsRoundTripLossAndRate) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
    struct Case {
        std::string name;
        PathOptions options;
        std::size_t bytes;
        enum class Drops { None, Some, Maybe } drops;
    };
    using Drops = Case::Drops;
    PathOptions lossy{.delay = 10ms, .loss = 0.01};
    PathOptions rated{.delay = 5ms, .rate = 2'000'000, .queue_packets = 64};
    const Case cases[] = {
        {"50 ms each way", PathOptions{.delay = 50ms}, 16'000'000, Drops::None},
        {"1 % loss", lossy, 2'000'000, Drops::Some},
        // Whether TCP overruns the queue depends on its congestion control.
        {"2 MB/s with a short queue", rated, 2'000'000, Drops::Maybe},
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
        if (c.drops == Drops::Some) {
            EXPECT_GT(counts.lost, 0u);
        } else if (c.drops == Drops::None) {
            EXPECT_EQ(counts.lost + counts.overflowed, 0u);
        }
        std::printf("[ figures  ] %s: %.1f MB/s, connect %.0f ms\n", c.name.c_str(),
                    got.bytes_per_second() / 1e6, got.connect_seconds * 1e3);
        path->stop();
    }
}

// A burst far beyond a rated path's queue: what the queue holds arrives, the rest is dropped
// and counted, and nothing is held up behind it.
TEST(DelayedPath, DropsWhatItsQueueCannotHold) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
    auto a = NetNamespace::create();
    auto b = NetNamespace::create();
    if (!a || !b) GTEST_SKIP() << "cannot make network namespaces";
    constexpr std::size_t queue = 16;
    constexpr int burst = 200;
    // 10 ms a datagram: the whole burst is read long before the queue's second one leaves.
    auto path = DelayedPath::create(*a, *b, {.rate = 100'000, .queue_packets = queue});
    if (!path) GTEST_SKIP() << "cannot make TUN devices";
    const sys::UniqueFd receiver = a->run([] { return udp_socket(DelayedPath::address_a(), 0); });
    const std::uint16_t port = local_port(receiver.get());
    b->run([&] {
        const sys::UniqueFd sender = udp_socket(DelayedPath::address_b(), 0);
        const sockaddr_in to = ipv4(DelayedPath::address_a(), port);
        const std::vector<std::uint8_t> datagram(1000, 7);
        for (int i = 0; i < burst; ++i) {
            ::sendto(sender.get(), datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    });
    // The system's own packets on the devices (IPv6 solicitations) may count too.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (path->counts().forwarded + path->counts().overflowed < burst &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    int received = 0;
    std::uint8_t buffer[2000];
    while (::recv(receiver.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++received;
    const auto counts = path->counts();
    EXPECT_GE(counts.overflowed, static_cast<std::uint64_t>(burst) - 3 * queue);
    EXPECT_GE(received, 1);
    EXPECT_LE(received, static_cast<int>(2 * queue));
}

}  // namespace
}  // namespace vesk::testing
