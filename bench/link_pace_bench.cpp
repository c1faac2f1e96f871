// Paced reader benchmark: a firmware image sent over one link as fast as link_send takes it,
// read at a fixed byte rate in the service's chunks, direct or through a third node as hub,
// all on the node's own transport. Prints one JSON line: bytes that arrived in order, whether
// the link ended before the whole image, the time taken, whether the sender learned of the
// delivery, and the connections the node ended for a silent peer.
//
// usage: link_pace_bench [--size BYTES] [--pace BYTES_PER_S] [--chunk BYTES] [--hub]
//                        [--channel BYTES] [--mtu N] [--vanish-after S]
//
// It runs inside a network namespace of its own (unshare -rn) whose loopback gets --mtu (default
// 1500), so that a slow reader's window reopens in real-network steps, not loopback's 64 KiB.
// --channel sets the reader's link channel (default 16 KiB, a small board's), so that the
// reader's pace reaches its socket and the sender's at once. --vanish-after S: after S seconds
// of reading, every TCP packet to the reader's host is dropped (it answers nothing, as a peer
// that lost power), and the time until the sender ended the connection is printed.

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_process.h"
#include "core/runtime.h"
#include "mesh/reticulum_transport.h"
#include "rns/tcp_interface.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesk::Bytes;
using vesk::ByteView;
using vesk::mesh::ReticulumConfig;
using vesk::mesh::ReticulumLimits;
using vesk::mesh::ReticulumTransport;
using namespace vesk::bench;

struct Options {
    std::size_t size = 1'000'000;
    std::size_t pace = 10'000;
    std::size_t chunk = 480;
    bool hub = false;
    std::size_t channel = 16 * 1024;
    int mtu = 1500;
    double vanish_after = 0;  // seconds of reading before the reader's host goes silent; 0: never
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--in-namespace") continue;
        if (arg == "--hub") {
            options.hub = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        try {
            if (arg == "--size") {
                options.size = std::stoul(value);
            } else if (arg == "--pace") {
                options.pace = std::stoul(value);
            } else if (arg == "--chunk") {
                options.chunk = std::stoul(value);
            } else if (arg == "--channel") {
                options.channel = std::stoul(value);
            } else if (arg == "--vanish-after") {
                options.vanish_after = std::stod(value);
            } else if (arg == "--mtu") {
                options.mtu = std::stoi(value);
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (options.size == 0 || options.pace == 0 || options.chunk == 0 || options.mtu < 576) {
        return std::nullopt;
    }
    return options;
}

ReticulumConfig config_in(const fs::path& dir, std::vector<std::string> clients,
                          std::optional<std::string> server) {
    ReticulumConfig config;
    config.transport_name = "Bench";
    config.tcp_clients = std::move(clients);
    config.tcp_server = std::move(server);
    config.identity_path = dir / "reticulum_identity.hex";
    return config;
}

Bytes pattern(std::size_t size) {
    Bytes out(size);
    std::uint32_t x = 2463534242u;
    for (auto& byte : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x);
    }
    return out;
}

struct Outcome {
    std::size_t arrived = 0;  // bytes that matched the image, from its start
    bool whole = false;
    std::string ended;  // why reading stopped early
    std::string send_error;
    bool delivered = false;
    double seconds = 0;
    std::optional<double> dead_peer_noticed;  // seconds from silence to the sender's close
};

asio::awaitable<Outcome> run(std::shared_ptr<ReticulumTransport> from,
                             std::shared_ptr<ReticulumTransport> to, Options options) {
    Outcome out;
    auto registered = co_await to->register_destination("vesk.ota.server");
    if (!registered) fail("register: " + registered.error().message());
    const std::string hash = registered->hash;
    const auto deadline = Clock::now() + 30s;
    while (!from->knows_destination(hash)) {
        if (Clock::now() > deadline) fail("the announce did not arrive");
        (void)co_await to->announce("vesk.ota.server", {});
        co_await vesk::core::sleep_for(200ms);
    }
    auto claim = co_await vesk::core::with_timeout(1ms, to->accept_link("vesk.ota.server"));
    (void)claim;
    auto opened = co_await from->open_link(hash);
    if (!opened) fail("open_link: " + opened.error().message());
    auto accepted = co_await vesk::core::with_timeout(20s, to->accept_link("vesk.ota.server"));
    if (!accepted || !*accepted) fail("no inbound link");
    const std::string inbound = (*accepted)->link_id;
    const std::string outbound = opened->link_id;

    const Bytes image = pattern(options.size);
    auto executor = co_await asio::this_coro::executor;
    auto send = [](std::shared_ptr<ReticulumTransport> node, std::string link, const Bytes& data,
                   std::size_t chunk) -> asio::awaitable<std::string> {
        for (std::size_t offset = 0; offset < data.size(); offset += chunk) {
            const std::size_t n = std::min(chunk, data.size() - offset);
            auto sent = co_await node->link_send(link, ByteView(data).subspan(offset, n));
            if (!sent) co_return sent.error().message();
        }
        co_return std::string{};
    };
    auto sending =
        asio::co_spawn(executor, send(from, outbound, image, options.chunk), asio::use_future);

    const auto started = Clock::now();
    Bytes got;
    while (got.size() < image.size()) {
        if (options.vanish_after > 0 &&
            Clock::now() - started >= std::chrono::duration<double>(options.vanish_after)) {
            // Nothing reaches the reader's host any more, and it answers nothing.
            const auto closes = vesk::rns::tcp_unacknowledged_closes();
            if (std::system("iptables -A INPUT -p tcp -j DROP") != 0) fail("iptables");
            const auto silent = Clock::now();
            while (vesk::rns::tcp_unacknowledged_closes() == closes &&
                   Clock::now() - silent < 120s) {
                co_await vesk::core::sleep_for(10ms);
            }
            if (vesk::rns::tcp_unacknowledged_closes() != closes) {
                out.dead_peer_noticed =
                    std::chrono::duration<double>(Clock::now() - silent).count();
            }
            co_return out;
        }
        auto block = co_await to->link_receive(inbound);
        if (!block) {
            out.ended = block.error().message();
            break;
        }
        got.insert(got.end(), block->begin(), block->end());
        const auto due = started + std::chrono::microseconds(got.size() * 1'000'000 / options.pace);
        const auto now = Clock::now();
        if (due > now) co_await vesk::core::sleep_for(due - now);
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    while (out.arrived < got.size() && out.arrived < image.size() &&
           got[out.arrived] == image[out.arrived]) {
        ++out.arrived;
    }
    out.whole = out.arrived == image.size() && got.size() == image.size();
    while (sending.wait_for(0s) != std::future_status::ready) co_await vesk::core::sleep_for(50ms);
    out.send_error = sending.get();
    if (out.whole) {
        auto delivered = co_await from->await_link_delivered(outbound, 60s);
        out.delivered = delivered.has_value();
    }
    co_return out;
}

template <typename T>
T wait_for(vesk::core::Runtime& runtime, asio::awaitable<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: link_pace_bench [--size BYTES] [--pace BYTES_PER_S] [--chunk BYTES] "
                     "[--hub] [--channel BYTES] [--mtu N] [--vanish-after S]\n");
        return 2;
    }
    set_program_name("link_pace_bench");
    enter_namespace(argc, argv, "--in-namespace");
    bring_loopback_up(options->mtu);

    const ScratchDir scratch_dir("link-pace-bench");
    const fs::path& scratch = scratch_dir.path();
    Outcome outcome;
    std::uint64_t unacknowledged = 0;
    {
        vesk::core::Runtime runtime{2};
        ReticulumLimits reader_limits;
        reader_limits.link_channel_bytes = options->channel;
        std::shared_ptr<ReticulumTransport> hub;
        std::string server_of_sender;
        auto reader = wait_for(
            runtime, ReticulumTransport::create(config_in(scratch / "reader", {}, "127.0.0.1:0"),
                                                runtime.executor(), reader_limits));
        std::vector<std::string> sender_clients;
        if (options->hub) {
            hub = wait_for(runtime,
                           ReticulumTransport::create(config_in(scratch / "hub", {}, "127.0.0.1:0"),
                                                      runtime.executor()));
            const std::string at_hub = "127.0.0.1:" + std::to_string(*hub->tcp_server_port());
            reader.reset();
            reader = wait_for(runtime, ReticulumTransport::create(
                                           config_in(scratch / "reader", {at_hub}, std::nullopt),
                                           runtime.executor(), reader_limits));
            sender_clients = {at_hub};
        } else {
            sender_clients = {"127.0.0.1:" + std::to_string(*reader->tcp_server_port())};
        }
        auto sender = wait_for(
            runtime,
            ReticulumTransport::create(config_in(scratch / "sender", sender_clients, std::nullopt),
                                       runtime.executor()));
        outcome = wait_for(runtime, run(sender, reader, *options));
        unacknowledged = vesk::rns::tcp_unacknowledged_closes();
        sender.reset();
        reader.reset();
        hub.reset();
    }

    nlohmann::json report;
    report["size"] = options->size;
    report["pace"] = options->pace;
    report["chunk"] = options->chunk;
    report["hub"] = options->hub;
    report["mtu"] = options->mtu;
    report["reader_channel"] = options->channel;
    report["arrived"] = outcome.arrived;
    report["whole"] = outcome.whole;
    report["ended"] = outcome.ended;
    report["send_error"] = outcome.send_error;
    report["delivered"] = outcome.delivered;
    report["seconds"] = outcome.seconds;
    report["unacknowledged_closes"] = unacknowledged;
    if (options->vanish_after > 0) {
        report["dead_peer_noticed_after"] =
            outcome.dead_peer_noticed ? nlohmann::json(*outcome.dead_peer_noticed) : nullptr;
    }
    std::cout << report.dump() << std::endl;
    return outcome.whole ? 0 : 1;
}
