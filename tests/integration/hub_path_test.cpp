#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "node_process.h"
#include "support/delayed_path.h"
#include "support/hub_config.h"
#include "support/stack_peer.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t hub_port = 4242;

// The node as a hub in one namespace, its peers on the stack in another, the path between
// them delayed as the case needs.
class HubOverDelayedPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
        hub_side = NetNamespace::create();
        peer_side = NetNamespace::create();
        if (!hub_side || !peer_side) GTEST_SKIP() << "cannot make network namespaces";
        path = DelayedPath::create(*hub_side, *peer_side, {});
        if (!path) GTEST_SKIP() << "cannot make TUN devices";
        const auto config =
            dir.write("config.yaml", hub_config(DelayedPath::address_a(), hub_port));
        // Forked from a thread inside, so the node lives there.
        hub = hub_side->run([&] {
            return std::make_unique<NodeProcess>(
                std::vector<std::string>{"--config", config.string(), "--data-dir",
                                         (dir.path() / "data").string(), "--log-level", "warn"});
        });
    }

    // A source and a sink, fresh connections to the hub, and one flow of link packets.
    LinkFlow flow_through_hub(std::size_t packets) {
        StackPeer source(&*peer_side);
        StackPeer sink(&*peer_side);
        source.connect_to(DelayedPath::address_a(), hub_port);
        sink.connect_to(DelayedPath::address_a(), hub_port);
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (!(source.online() && sink.online())) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the peers did not reach the hub";
                return {};
            }
            std::this_thread::sleep_for(10ms);
        }
        return link_flow(source, sink, packets, packet_size);
    }

    static constexpr std::size_t packet_size = 400;
    TempDir dir;
    std::optional<NetNamespace> hub_side;
    std::optional<NetNamespace> peer_side;
    std::unique_ptr<DelayedPath> path;
    std::unique_ptr<NodeProcess> hub;
};

// Over a path with a 100 ms round trip a prompt reader behind the hub gets every packet. The
// pace it gets beside the plain relay's is shown here and held by bench/path_bench: a ratio of
// two runs taken apart swings with the machine's load.
TEST_F(HubOverDelayedPath, PromptReaderGetsEveryPacketOverALongRoundTrip) {
    constexpr std::size_t packets = 20'000;  // 8 MB: the round trips of a ramp are a small part
    path->set_delay(50ms);
    const auto plain =
        relay_transfer(*hub_side, DelayedPath::address_a(), *peer_side, packets * packet_size);
    ASSERT_EQ(plain.intact, packets * packet_size);

    path->set_delay(0ms);
    const LinkFlow near = flow_through_hub(packets);
    EXPECT_EQ(near.received, packets);
    path->set_delay(50ms);
    const LinkFlow far = flow_through_hub(packets);
    EXPECT_EQ(far.received, packets) << "a prompt reader gets every packet";

    std::printf(
        "[ figures  ] plain relay %.2f MB/s, hub without delay %.2f MB/s, hub over "
        "the path %.2f MB/s\n",
        plain.bytes_per_second() / 1e6, near.bytes_per_second() / 1e6,
        far.bytes_per_second() / 1e6);
}

}  // namespace
}  // namespace vesk::testing
