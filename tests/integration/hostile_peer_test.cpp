// One running node against a peer that plays every known abuse of the mesh transport at once,
// while a well-behaved peer asks for service.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.h"
#include "mesh/kiss_interface.h"
#include "mesh/reticulum_transport.h"
#include "mesh/zmp.h"
#include "node_process.h"
#include "rns/announce.h"
#include "rns/destination.h"
#include "rns/hdlc.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/packet.h"

namespace vesk::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Resident memory the node may use while it is attacked: about three times what it uses
// (some 23 MB), far below what the unbounded queues allowed. Under AddressSanitizer the node
// starts near 290 MB (shadow and allocator), the flood keeps it busy long enough for the
// output queues of the connections that never read to fill (1 MiB each), and freed memory
// sits in the quarantine, which the node gets small here; so the bound there only catches
// runaway growth.
#if defined(__SANITIZE_ADDRESS__)
constexpr long memory_bound_kb = 1024 * 1024;
constexpr bool sanitized = true;
#else
constexpr long memory_bound_kb = 64 * 1024;
constexpr bool sanitized = false;
#endif

long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

// The hash the node logged for one of its destinations.
std::string registered_hash(const NodeProcess& node, const std::string& name) {
    const std::string marker = "Reticulum: Registered '" + name + "' -> ";
    for (const auto& m : node.messages()) {
        auto at = m.find(marker);
        if (at != std::string::npos) return m.substr(at + marker.size(), 32);
    }
    return {};
}

mesh::ReticulumConfig peer_config(const std::filesystem::path& dir) {
    mesh::ReticulumConfig config;
    config.transport_name = "HostileTest";
    config.tcp_clients = {"127.0.0.1:4242"};
    config.identity_path = dir / "reticulum_identity.hex";
    config.transport_node = false;
    return config;
}

template <typename T>
T run_on(core::Runtime& runtime, asio::awaitable<T> task) {
    auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    if (future.wait_for(120s) != std::future_status::ready) {
        std::cerr << "peer task did not finish in time\n";
        std::abort();
    }
    return future.get();
}

asio::awaitable<bool> learn(std::shared_ptr<mesh::ReticulumTransport> peer, std::string hash) {
    // A sanitizer build of the node may need a while to work off a flood before it answers.
    for (int i = 0; i < 1200 && !peer->knows_destination(hash); ++i) {
        auto asked = co_await peer->request_path(hash);
        (void)asked;
        co_await core::sleep_for(100ms);
    }
    co_return peer->knows_destination(hash);
}

// Links to a destination no service reads: flooded, and opened and closed over and over.
asio::awaitable<void> unread_links(std::shared_ptr<mesh::ReticulumTransport> attacker,
                                   std::string state) {
    if (!co_await learn(attacker, state)) {
        ADD_FAILURE() << "the attacker never learned vesk.node.state";
        co_return;
    }
    for (int round = 0; round < 70; ++round) {
        auto opened = co_await attacker->open_link(state);
        if (!opened) continue;
        for (int i = 0; round == 0 && i < 300; ++i) {
            auto sent = co_await attacker->link_send(opened->link_id, Bytes(400, 0x42));
            (void)sent;
        }
        auto ended = co_await core::with_timeout(2s, attacker->link_receive(opened->link_id));
        (void)ended;
        auto closed = co_await attacker->close_link(opened->link_id);
        (void)closed;
    }
}

// Raw sockets from other loopback addresses (the good peer's 127.0.0.0/24 is left alone): idle
// connections that take every slot of the server from eight /24s, junk frames, floods of link
// requests that never complete and of announces of ever new identities, each from several
// addresses and connections.
struct RawAttack {
    static constexpr int announce_flood = 3000;

    asio::io_context context;
    std::vector<asio::ip::tcp::socket> idle;
    std::vector<asio::ip::tcp::socket> floods;

    asio::ip::tcp::socket connect_from(const std::string& from) {
        asio::ip::tcp::socket socket(context);
        socket.open(asio::ip::tcp::v4());
        socket.bind({asio::ip::make_address(from), 0});
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), 4242}, ec);
        return socket;
    }

    static void send(asio::ip::tcp::socket& socket, const Bytes& raw) {
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(rns::hdlc::frame(raw)), ec);
    }

    void take_every_slot() {
        std::mt19937 random(5);
        for (int prefix = 1; prefix <= 8; ++prefix) {
            for (int host = 1; host <= 4; ++host) {
                for (int i = 0; i < 8; ++i) {
                    idle.push_back(connect_from(fmt::format("127.0.{}.{}", prefix, host)));
                    Bytes junk(24);  // parses as a packet, for nothing the node holds
                    for (auto& byte : junk) byte = static_cast<std::uint8_t>(random());
                    junk[0] = 0x00;
                    send(idle.back(), junk);
                }
            }
        }
    }

    void flood_link_requests(const std::string& state_hash) {
        auto destination = mesh::parse_hash_text(state_hash);
        ASSERT_TRUE(destination);
        std::mt19937 random(17);
        std::vector<asio::ip::tcp::socket*> senders;
        for (int host = 1; host <= 4; ++host) {
            for (int i = 0; i < 2; ++i) {
                floods.push_back(connect_from(fmt::format("127.0.10.{}", host)));
            }
        }
        for (int i = 0; i < 1200; ++i) {
            Bytes data(rns::link_request_size);
            for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
            rns::PacketHeader header;
            header.destination_type = rns::DestinationType::Single;
            header.packet_type = rns::PacketType::LinkRequest;
            std::copy(destination->begin(), destination->end(), header.destination.begin());
            auto request = rns::Packet::pack(header, data);
            ASSERT_TRUE(request);
            send(floods[static_cast<std::size_t>(i) % 8], request->raw());
        }
    }

    void flood_announces() {
        auto first = connect_from("127.0.20.1");
        auto second = connect_from("127.0.21.1");
        for (int i = 0; i < announce_flood; ++i) {
            auto destination =
                rns::Destination::create(rns::Identity::generate(), rns::Direction::In,
                                         rns::DestinationType::Single, "vesk", {"flood"});
            ASSERT_TRUE(destination);
            auto announce = rns::build_announce(
                **destination, {},
                rns::make_random_hash(static_cast<std::uint64_t>(std::time(nullptr))));
            ASSERT_TRUE(announce);
            send(i % 2 == 0 ? first : second, announce->raw());
        }
        floods.push_back(std::move(first));
        floods.push_back(std::move(second));
    }
};

// An idle link to the firmware service, which waits a bounded time for its request.
asio::awaitable<std::string> idle_firmware_link(std::shared_ptr<mesh::ReticulumTransport> attacker,
                                                std::string ota) {
    if (!co_await learn(attacker, ota)) {
        ADD_FAILURE() << "the attacker never learned vesk.ota.server";
        co_return std::string{};
    }
    auto opened = co_await attacker->open_link(ota);
    co_return opened ? opened->link_id : std::string{};
}

// The radio: a stray FEND, a frame that never ends, and state records between them.
void radio_noise(int master) {
    auto record = [](const std::string& key) {
        mesh::SyncStatePayload payload;
        payload.origin = "feedfacefeedfacefeedfacefeedface";
        payload.states.push_back(mesh::CRDTPlayerState{
            key, "north gate", 0, static_cast<std::int64_t>(std::time(nullptr))});
        mesh::Envelope envelope{1, mesh::MessageType::SyncState, payload.to_bytes()};
        return mesh::kiss_encode(envelope.to_bytes());
    };
    Bytes stream = {mesh::kiss_fend};
    auto first = record("player:7");
    stream.insert(stream.end(), first.begin(), first.end());
    stream.push_back(mesh::kiss_fend);
    stream.push_back(0x00);
    stream.insert(stream.end(), 40'000, 0x55);  // far over the bound, no FEND for long
    auto second = record("player:8");
    stream.insert(stream.end(), second.begin(), second.end());
    ASSERT_EQ(::write(master, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
}

// New announces of the good peer's destination until the node, its log limit letting lines
// through again, reports the lines it held back.
asio::awaitable<bool> announce_until_counted(std::shared_ptr<mesh::ReticulumTransport> good,
                                             NodeProcess& node) {
    for (int i = 0; i < 30; ++i) {
        auto announced = co_await good->announce("vesk.test.good", Bytes(3, 0x02));
        (void)announced;
        // A newer announce needs a later emission second.
        if (node.wait_for_line("announce line(s) held back", 1s)) co_return true;
    }
    co_return false;
}

struct Served {
    std::string announced;  // the good peer's own destination hash
    std::string link_id;    // empty when no link was made
};

// Announces itself, opens a link to the firmware service and sends it a request.
asio::awaitable<Served> good_peer(std::shared_ptr<mesh::ReticulumTransport> good, std::string ota,
                                  NodeProcess& node) {
    Served served;
    const Bytes app_data(3, 0x01);
    const Bytes request(1, 0x01);  // the firmware request byte
    auto registered = co_await good->register_destination("vesk.test.good");
    if (registered) served.announced = registered->hash;
    for (int i = 0; i < 100; ++i) {
        auto announced = co_await good->announce("vesk.test.good", app_data);
        if (announced) break;
        co_await core::sleep_for(100ms);
    }
    if (!co_await learn(good, ota)) {
        ADD_FAILURE() << "the good peer never learned vesk.ota.server";
        co_return served;
    }
    // While idle links hold the firmware service's places, a link is closed at once; a
    // repeater tries again, and is served once the service gave up on them.
    for (int attempt = 0; attempt < 20 && served.link_id.empty(); ++attempt) {
        auto opened = co_await good->open_link(ota);
        if (!opened) {
            ADD_FAILURE() << opened.error().message();
            co_return served;
        }
        // A firmware request: the node answers it (it has no image here) and closes the link.
        auto up = co_await good->await_link_established(opened->link_id, 20s);
        (void)up;  // a link that never came up is closed by the node: the read below ends
        auto sent = co_await good->link_send(opened->link_id, request);
        (void)sent;
        auto ended = co_await core::with_timeout(10s, good->link_receive(opened->link_id));
        EXPECT_TRUE(ended && !*ended) << "the node closes the link, served or refused";
        auto closed = co_await good->close_link(opened->link_id);
        (void)closed;
        const std::string accepted = "[OTA Service] Repeater connected: link=" + opened->link_id;
        if (node.wait_for_line(accepted, 2s)) {
            served.link_id = opened->link_id;
        } else {
            co_await core::sleep_for(1s);
        }
    }
    co_return served;
}

TEST(WholeNodeUnderAttack, KeepsServingAWellBehavedPeer) {
    if (::geteuid() != 0 || !enter_private_network()) {
        GTEST_SKIP() << "needs root to make a private network namespace";
    }
    TempDir dir;
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    auto config = dir.write("config.yaml", std::string(isolated_config) +
                                               "kiss_interface:\n  enabled: true\n  port: " +
                                               ::ttyname(slave) + "\n  baud: 9600\n");
    if (sanitized) {
        // The node's quarantine would otherwise count 256 MiB of freed memory as resident.
        const char* options = std::getenv("ASAN_OPTIONS");
        std::string node_options = options ? std::string(options) + ":" : std::string();
        node_options += "quarantine_size_mb=32";
        ::setenv("ASAN_OPTIONS", node_options.c_str(), 1);
    }
    NodeProcess node({"--config", config.string(), "--data-dir", (dir.path() / "data").string()});
    ASSERT_TRUE(node.wait_for_line("Vesk Node initialized successfully."));
    // The firmware service announces only once a peer is connected; its destination is known.
    ASSERT_TRUE(node.wait_for_line("Reticulum: Registered 'vesk.ota.server' -> "));
    const std::string state = registered_hash(node, "vesk.node.state");
    const std::string ota = registered_hash(node, "vesk.ota.server");
    ASSERT_EQ(state.size(), 32u);
    ASSERT_EQ(ota.size(), 32u);

    radio_noise(master);
    RawAttack raw;
    raw.take_every_slot();
    raw.flood_link_requests(state);
    // Announces of new identities keep coming while the peers below are served.
    std::thread announcer([&raw] { raw.flood_announces(); });

    TempDir attacker_dir;
    TempDir good_dir;
    core::Runtime runtime{2};
    auto attacker = run_on(runtime, mesh::ReticulumTransport::create(
                                        peer_config(attacker_dir.path()), runtime.executor()));
    run_on(runtime, unread_links(attacker, state));
    const auto idle_link = run_on(runtime, idle_firmware_link(attacker, ota));
    auto good = run_on(runtime, mesh::ReticulumTransport::create(peer_config(good_dir.path()),
                                                                 runtime.executor()));
    const Served served = run_on(runtime, good_peer(good, ota, node));
    announcer.join();
    // Another peer learns the good peer's destination from the node: the node heard it and
    // kept it among the flood of new identities.
    EXPECT_TRUE(run_on(runtime, learn(attacker, served.announced)));
    const long peak_kb = status_kb(node.pid(), "VmHWM");
    const long rss_kb = status_kb(node.pid(), "VmRSS");

    // The well-behaved peer was served: its link accepted and read.
    ASSERT_FALSE(served.link_id.empty());
    EXPECT_TRUE(node.wait_for_line("[OTA Service] Waiting for repeater firmware requests..."));
    EXPECT_TRUE(node.wait_for_line("[OTA Service] Firmware transfer failed: No firmware loaded"));
    // The idle link was given up on.
    EXPECT_FALSE(idle_link.empty());
    EXPECT_TRUE(
        node.wait_for_line("[OTA Service] Firmware transfer failed: No OTA request in time"));
    // A flood of announces leaves a bounded trace in the log: the next line heard after it
    // tells how many were held back.
    EXPECT_TRUE(run_on(runtime, announce_until_counted(good, node)));
    std::size_t discovered = 0;
    for (const auto& m : node.messages())
        discovered += m.find("Peer discovered!") != std::string::npos;
    EXPECT_LT(discovered, static_cast<std::size_t>(RawAttack::announce_flood) / 10);
    // The radio lost no record to the stray FEND or the endless frame.
    EXPECT_TRUE(node.wait_for_line("Gossip Merged: Updated player:7"));
    EXPECT_TRUE(node.wait_for_line("Gossip Merged: Updated player:8"));
    EXPECT_TRUE(node.wait_for_line("no service accepts links there"));
    EXPECT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, memory_bound_kb) << "resident now " << rss_kb << " kB";
    std::cout << "node memory under attack: peak " << peak_kb << " kB, now " << rss_kb << " kB\n";

    good.reset();
    attacker.reset();
    raw.idle.clear();
    raw.floods.clear();
    node.signal(SIGTERM);
    EXPECT_TRUE(node.wait());
    ::close(master);
    ::close(slave);
}

}  // namespace
}  // namespace vesk::testing
