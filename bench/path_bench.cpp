// Delayed-path benchmark: the whole node as a hub in one network namespace, a source and a sink
// on the stack in another, and between them a path with a round trip (TUN devices and a
// forwarder of the benchmark's, the tests' fixture), against a plain TCP relay on the same
// path. Prints one JSON line: what a prompt reader got through each, in MB/s of what it read
// (link payload for the hub, bytes for the relay), and the hub's share of the relay's.
//
// usage: path_bench [--delay-ms MS] [--loss FRACTION] [--rate BYTES_PER_S] [--packets N]
//                   [--size BYTES] [--timeout S] [--node PATH]
//
// --delay-ms is one way (default 50: a 100 ms round trip); --loss the chance of each packet
// being lost, each way (default 0); --rate caps each way (default: none). --packets link
// packets of --size bytes go through the hub (default 100,000 of 400, so that a window's ramp
// is a small part of the run); the relay carries as many bytes. --node PATH runs that vesk-node
// binary as the hub instead of this build's.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "bench_process.h"
#include "support/delayed_path.h"
#include "support/net_namespace.h"
#include "support/stack_peer.h"

namespace {

using namespace vesk::bench;
using namespace std::chrono_literals;
using vesk::testing::DelayedPath;
using vesk::testing::LinkFlow;
using vesk::testing::NetNamespace;
using vesk::testing::PathOptions;
using vesk::testing::StackPeer;
using json = nlohmann::json;

constexpr std::uint16_t hub_port = 4242;

struct Options {
    double delay_ms = 50;
    double loss = 0;
    double rate = 0;
    int packets = 100'000;
    int size = 400;
    double timeout = 300;
    std::optional<std::string> node;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--in-namespace") continue;
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        try {
            if (arg == "--delay-ms") {
                options.delay_ms = std::stod(value);
            } else if (arg == "--loss") {
                options.loss = std::stod(value);
            } else if (arg == "--rate") {
                options.rate = std::stod(value);
            } else if (arg == "--packets") {
                options.packets = std::stoi(value);
            } else if (arg == "--size") {
                options.size = std::stoi(value);
            } else if (arg == "--timeout") {
                options.timeout = std::stod(value);
            } else if (arg == "--node") {
                options.node = value;
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (!(options.delay_ms >= 0) || !(options.loss >= 0 && options.loss < 1) ||
        !(options.rate >= 0) || options.packets < 1 || options.size < 5 || options.size > 431) {
        return std::nullopt;
    }
    return options;
}

double mb(double bytes_per_second) { return std::round(bytes_per_second / 1e4) / 100; }

int run(const Options& options) {
    auto hub_side = NetNamespace::create();
    auto peer_side = NetNamespace::create();
    if (!hub_side || !peer_side) fail("cannot make network namespaces");
    PathOptions path_options;
    path_options.delay = std::chrono::microseconds(std::llround(options.delay_ms * 1000));
    path_options.loss = options.loss;
    path_options.rate = options.rate;
    auto path = DelayedPath::create(*hub_side, *peer_side, path_options);
    if (!path) fail("cannot make TUN devices (needs /dev/net/tun)");

    const auto bytes = static_cast<std::size_t>(options.packets) * options.size;
    const auto plain =
        vesk::testing::relay_transfer(*hub_side, DelayedPath::address_a(), *peer_side, bytes);
    const auto after_relay = path->counts();

    const ScratchDir scratch("path-bench");
    const std::string command = "nsenter --net=" + hub_side->path() + " " +
                                node_command(options.node.value_or(VESK_NODE_BIN), scratch.path(),
                                             hub_port, DelayedPath::address_a());
    Hub hub(command, scratch.path() / "hub.log");
    if (!wait_idle(hub.pid(), hub_port, Clock::now() + 60s, [&] { return hub.exited(); })) {
        fail("the hub did not come up (see its log)");
    }
    LinkFlow flow;
    {
        StackPeer source(&*peer_side);
        StackPeer sink(&*peer_side);
        source.connect_to(DelayedPath::address_a(), hub_port);
        sink.connect_to(DelayedPath::address_a(), hub_port);
        if (!wait_until(Clock::now() + 30s, [&] { return source.online() && sink.online(); })) {
            fail("the peers did not reach the hub");
        }
        try {
            flow = vesk::testing::link_flow(source, sink, static_cast<std::size_t>(options.packets),
                                            static_cast<std::size_t>(options.size));
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }
    const auto counts = path->counts();
    path->stop();
    const double share =
        plain.bytes_per_second() > 0 ? flow.bytes_per_second() / plain.bytes_per_second() : 0.0;
    json report = {
        {"hub", options.node.value_or("vesk-node")},
        {"delay_ms_each_way", options.delay_ms},
        {"loss", options.loss},
        {"rate", options.rate > 0 ? json(options.rate) : json(nullptr)},
        {"packet_size", options.size},
        {"plain_relay_mb_s", mb(plain.bytes_per_second())},
        {"plain_relay_intact", plain.intact == bytes},
        {"hub_mb_s", mb(flow.bytes_per_second())},
        {"hub_packets_per_s",
         flow.seconds > 0 ? std::round(static_cast<double>(flow.received) / flow.seconds) : 0.0},
        {"hub_packets_sent", flow.sent},
        {"hub_packets_delivered", flow.received},
        {"hub_share_of_relay", std::round(share * 1000) / 1000},
        {"path_lost_relay", after_relay.lost},
        {"path_lost_hub", counts.lost - after_relay.lost},
        {"path_overflowed", counts.overflowed},
    };
    std::printf("%s\n", report.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: path_bench [--delay-ms MS] [--loss FRACTION] [--rate BYTES_PER_S] "
                     "[--packets N] [--size BYTES<=431] [--timeout S] [--node PATH]\n");
        return 2;
    }
    // Everything runs in a fresh namespace of its own, and the path's two inside that.
    set_program_name("path_bench");
    enter_namespace(argc, argv, "--in-namespace");
    start_time_limit(options->timeout);
    return run(*options);
}
