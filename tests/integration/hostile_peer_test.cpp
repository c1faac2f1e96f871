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

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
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

// Resident memory the node may use while it is attacked, derived from its bounds: what it held
// before, plus the tables the attack can fill (per new destination a path with its cached
// announce, a known identity and its rate entry; the packet hash list; the rebroadcast queues,
// 8 × 512 announces; the link table), plus per connection its frame in progress and the half
// of its 1 MiB output queue that rebroadcasts may fill (beyond it an interface gets none).
// Under AddressSanitizer the node starts near 290 MB (shadow and allocator) and freed memory
// sits in the quarantine, which the node gets small here; so the bound there only catches
// runaway growth.
constexpr long kib = 1024;
constexpr long per_destination_kb = 2;      // path, cached announce, identity, rate entry, blobs
constexpr long fixed_tables_kb = 24 * kib;  // hash list (200,000), queues, link tables
constexpr long per_connection_kb = 64 + 512 + 16;  // frame in progress, rebroadcasts, socket state
#if defined(__SANITIZE_ADDRESS__)
constexpr long sanitized_bound_kb = 1024 * kib;
constexpr bool sanitized = true;
#else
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

// A link request with fresh keys to `destination`, through the transport node `via` when
// given (HEADER_2), as a peer that never completes it sends.
Bytes link_request(const rns::DestinationHash& destination, std::mt19937& random,
                   const std::optional<rns::TruncatedHash>& via = std::nullopt) {
    Bytes data(rns::link_request_size);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    rns::PacketHeader header;
    header.destination_type = rns::DestinationType::Single;
    header.packet_type = rns::PacketType::LinkRequest;
    header.destination = destination;
    auto request = rns::Packet::pack(header, data);
    if (!request) return {};
    if (!via) return request->raw();
    auto relayed = request->to_header2(*via);
    return relayed ? relayed->raw() : Bytes{};
}

// Raw sockets from other loopback addresses (the good peers' 127.0.0.0/24 is left alone): idle
// connections that take 256 places of the server from eight /24s, junk frames and junk to the
// node's own destinations, floods of link requests that never complete (straight in, and
// through a hub the node serves) and of announces of ever new identities, each from several
// addresses and connections. The floods go on in rounds until told to stop.
struct RawAttack {
    // 50 ms apart: at least a quarter of a minute, at most half a minute after that.
    static constexpr int min_rounds = 300;
    static constexpr int max_rounds = 900;
    static constexpr int announces_per_round = 6;

    asio::io_context context;
    std::vector<asio::ip::tcp::socket> idle;
    std::vector<asio::ip::tcp::socket> floods;
    std::atomic<int> announces{0};

    asio::ip::tcp::socket connect_from(const std::string& from, std::uint16_t port = 4242) {
        asio::ip::tcp::socket socket(context);
        socket.open(asio::ip::tcp::v4());
        socket.bind({asio::ip::make_address(from), 0});
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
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

    // Plays every flood in rounds while the well-behaved peers ask for service, and on to the
    // end of the rounds it must play.
    void play(const std::string& state_hash, const std::string& ota_hash,
              const std::string& hub_identity, std::uint16_t hub_port,
              const std::atomic<bool>& stop) {
        auto state = to_stack(state_hash);
        auto ota = to_stack(ota_hash);
        auto hub = to_stack(hub_identity);
        std::mt19937 random(17);
        std::vector<asio::ip::tcp::socket> requests;
        for (int host = 1; host <= 4; ++host) {
            for (int i = 0; i < 2; ++i) {
                requests.push_back(connect_from(fmt::format("127.0.10.{}", host)));
            }
        }
        auto announcer_a = connect_from("127.0.20.1");
        auto announcer_b = connect_from("127.0.21.1");
        auto junk_sender = connect_from("127.0.30.1");
        // A peer of the hub, as the node's peers behind a hub are.
        auto behind_hub = connect_from("127.0.40.1", hub_port);
        for (int round = 0; round < max_rounds && (round < min_rounds || !stop); ++round) {
            for (std::size_t i = 0; i < requests.size(); ++i) {
                send(requests[i], link_request(state, random));
            }
            // Through the hub about as fast as the hub's peers together may fill their share
            // while one handshake still completes (128 places, some 40 requests a second).
            for (int i = 0; i < 2; ++i) send(behind_hub, link_request(ota, random, hub));
            for (const auto& own : {state, ota}) {
                // Random bytes to the node's own destinations: they parse, nothing decrypts.
                Bytes junk(2 + own.size() + 1 + 40);
                for (auto& byte : junk) byte = static_cast<std::uint8_t>(random());
                junk[0] = 0x00;
                junk[1] = 0x00;
                std::copy(own.begin(), own.end(), junk.begin() + 2);
                send(junk_sender, junk);
                // And a path request for a destination nobody has.
                Bytes path_request(2, 0);
                path_request[0] = 0x08;
                path_request.insert(path_request.end(), rns::path_request_destination().begin(),
                                    rns::path_request_destination().end());
                path_request.push_back(0x00);  // context NONE
                for (int k = 0; k < 32; ++k)
                    path_request.push_back(static_cast<std::uint8_t>(random()));
                send(junk_sender, path_request);
            }
            for (int i = 0; i < announces_per_round; ++i) {
                auto destination =
                    rns::Destination::create(rns::Identity::generate(), rns::Direction::In,
                                             rns::DestinationType::Single, "vesk", {"flood"});
                ASSERT_TRUE(destination);
                auto announce = rns::build_announce(
                    **destination, {},
                    rns::make_random_hash(static_cast<std::uint64_t>(std::time(nullptr))));
                ASSERT_TRUE(announce);
                send(i % 2 == 0 ? announcer_a : announcer_b, announce->raw());
                ++announces;
            }
            std::this_thread::sleep_for(50ms);
        }
        floods.push_back(std::move(announcer_a));
        floods.push_back(std::move(announcer_b));
        floods.push_back(std::move(junk_sender));
        floods.push_back(std::move(behind_hub));
        for (auto& socket : requests) floods.push_back(std::move(socket));
    }

    static rns::TruncatedHash to_stack(const std::string& hash_text) {
        rns::TruncatedHash out{};
        auto parsed = mesh::parse_hash_text(hash_text);
        if (parsed) std::copy(parsed->begin(), parsed->end(), out.begin());
        return out;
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

// A peer behind the hub links to the firmware service through it, while another peer of the
// hub floods the node with link requests that never complete.
asio::awaitable<bool> link_through_hub(std::shared_ptr<mesh::ReticulumTransport> peer,
                                       std::string ota) {
    if (!co_await learn(peer, ota)) {
        ADD_FAILURE() << "the peer behind the hub never learned vesk.ota.server";
        co_return false;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto opened = co_await peer->open_link(ota);
        if (!opened) continue;
        auto up = co_await peer->await_link_established(opened->link_id, 15s);
        auto closed = co_await peer->close_link(opened->link_id);
        (void)closed;
        if (up) co_return true;
    }
    co_return false;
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

    const long before_kb = status_kb(node.pid(), "VmRSS");
    radio_noise(master);
    RawAttack raw;
    raw.take_every_slot();

    TempDir attacker_dir;
    TempDir good_dir;
    TempDir hub_dir;
    TempDir behind_dir;
    core::Runtime runtime{2};
    // A hub the node serves (a transport node connected to it), and a peer behind it.
    constexpr std::uint16_t hub_port = 4343;
    auto hub_config = peer_config(hub_dir.path());
    hub_config.tcp_server = fmt::format("127.0.0.1:{}", hub_port);
    hub_config.transport_node = true;
    auto hub = run_on(runtime, mesh::ReticulumTransport::create(hub_config, runtime.executor()));
    // It answers its peers' path requests only for destinations it knows.
    ASSERT_TRUE(run_on(runtime, learn(hub, ota)));
    auto behind_config = peer_config(behind_dir.path());
    behind_config.tcp_clients = {fmt::format("127.0.0.1:{}", hub_port)};
    auto behind =
        run_on(runtime, mesh::ReticulumTransport::create(behind_config, runtime.executor()));
    auto attacker = run_on(runtime, mesh::ReticulumTransport::create(
                                        peer_config(attacker_dir.path()), runtime.executor()));
    auto good = run_on(runtime, mesh::ReticulumTransport::create(peer_config(good_dir.path()),
                                                                 runtime.executor()));

    // Every attack plays while the well-behaved peers ask for service.
    std::atomic<bool> stop{false};
    std::thread floods([&] { raw.play(state, ota, hub->identity_hash(), hub_port, stop); });
    auto unread =
        asio::co_spawn(runtime.executor(), unread_links(attacker, state), asio::use_future);
    auto idle =
        asio::co_spawn(runtime.executor(), idle_firmware_link(attacker, ota), asio::use_future);
    const Served served = run_on(runtime, good_peer(good, ota, node));
    const bool linked_behind_hub = run_on(runtime, link_through_hub(behind, ota));
    stop = true;
    floods.join();
    ASSERT_EQ(unread.wait_for(120s), std::future_status::ready);
    ASSERT_EQ(idle.wait_for(120s), std::future_status::ready);
    unread.get();
    const auto idle_link = idle.get();
    // Another peer learns the good peer's destination from the node: the node heard it and
    // kept it among the flood of new identities.
    EXPECT_TRUE(run_on(runtime, learn(attacker, served.announced)));
    const long peak_kb = status_kb(node.pid(), "VmHWM");
    const long rss_kb = status_kb(node.pid(), "VmRSS");

    // Through the hub too, beside a peer that floods the share of that connection.
    EXPECT_TRUE(linked_behind_hub);
    EXPECT_TRUE(node.wait_for_line("Reticulum: Links: closed link "));
    // The idle connections took places of their own: none was refused, nobody made room.
    EXPECT_TRUE(node.wait_for_line("Reticulum: TCP server takes up to "));
    for (const auto& m : node.messages()) {
        EXPECT_EQ(m.find("Reticulum: TCP server: "), std::string::npos) << m;
    }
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
    EXPECT_GT(raw.announces.load(), 100);
    EXPECT_LT(discovered, static_cast<std::size_t>(raw.announces.load()) / 10);
    // The radio lost no record to the stray FEND or the endless frame.
    EXPECT_TRUE(node.wait_for_line("Gossip Merged: Updated player:7"));
    EXPECT_TRUE(node.wait_for_line("Gossip Merged: Updated player:8"));
    EXPECT_TRUE(node.wait_for_line("no service accepts links there"));
    EXPECT_GT(peak_kb, 0);
    const long connections = static_cast<long>(raw.idle.size() + raw.floods.size()) + 4;
#if defined(__SANITIZE_ADDRESS__)
    const long bound_kb = sanitized_bound_kb;
#else
    const long bound_kb = before_kb + fixed_tables_kb + per_destination_kb * raw.announces.load() +
                          per_connection_kb * connections;
#endif
    EXPECT_LT(peak_kb, bound_kb) << "resident now " << rss_kb << " kB";
    std::cout << "node memory under attack: before " << before_kb << " kB, peak " << peak_kb
              << " kB, now " << rss_kb << " kB, derived bound " << bound_kb << " kB for "
              << connections << " connections and " << raw.announces.load() << " announces\n";

    good.reset();
    attacker.reset();
    behind.reset();
    hub.reset();
    raw.idle.clear();
    raw.floods.clear();
    node.signal(SIGTERM);
    EXPECT_TRUE(node.wait());
    ::close(master);
    ::close(slave);
}

}  // namespace
}  // namespace vesk::testing
