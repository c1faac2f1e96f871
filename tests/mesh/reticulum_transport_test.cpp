#include "mesh/reticulum_transport.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "mesh/resource_transfer.h"
#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/tcp_interface.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace vesk::mesh {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::read_file;
using testing::run_task;
using testing::TempDir;
using testing::write_file;

// --- Helpers ---

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Runs `task` on the runtime's threads and waits for it. A task that hangs ends the test
// binary instead of the test run.
template <typename T>
T run_on(core::Runtime& runtime, asio::awaitable<T> task, std::chrono::seconds limit = 30s) {
    auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        std::cerr << "test task did not finish in time\n";
        std::abort();
    }
    return future.get();
}

asio::awaitable<bool> eventually(std::function<bool()> condition,
                                 std::chrono::milliseconds limit = 20000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await core::sleep_for(10ms);
    }
    co_return true;
}

// An announce goes out once the node's TCP link is up; until then it fails.
asio::awaitable<Result<void, TransportError>> announce_when_connected(
    std::shared_ptr<ReticulumTransport> node, std::string key, Bytes app_data) {
    for (int attempt = 0;; ++attempt) {
        auto sent = co_await node->announce(key, app_data);
        if (sent || attempt == 500) co_return sent;
        co_await core::sleep_for(10ms);
    }
}

template <typename T>
asio::awaitable<std::optional<Result<T, TransportError>>> within(
    asio::awaitable<Result<T, TransportError>> task, std::chrono::milliseconds limit = 20000ms) {
    auto outcome = co_await core::with_timeout(limit, std::move(task));
    co_return outcome;
}

ReticulumConfig config_in(const fs::path& dir, std::vector<std::string> clients,
                          std::optional<std::string> server) {
    ReticulumConfig config;
    config.transport_name = "TestVesk";
    config.tcp_clients = std::move(clients);
    config.tcp_server = std::move(server);
    config.identity_path = dir / "reticulum_identity.hex";
    return config;
}

// The name hash rule of the mesh: H16(H10(full name) ‖ identity hash).
std::string expected_hash(std::string_view full_name, const std::string& identity_hash) {
    auto identity = parse_hash_text(identity_hash);
    rns::IdentityHash id{};
    std::copy(identity->begin(), identity->end(), id.begin());
    return rns::to_hex(rns::view(rns::destination_hash(rns::name_hash(full_name), id)));
}

// --- Identity file ---

const std::string identity_text = [] { return rns::Identity::generate().private_hex(); }();

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(IdentityFile, AbsentFileIsCreatedOnceAndReadBackUnchanged) {
    TempDir dir;
    const fs::path path = dir.path() / "nested" / "deeper" / "reticulum_identity.hex";
    auto created = read_or_create_identity(path);
    ASSERT_TRUE(created) << created.error().text << ": " << created.error().reason;
    EXPECT_TRUE(created->created);

    const std::string text = read_file(path);
    EXPECT_EQ(text, created->identity.private_hex());
    EXPECT_EQ(text.size(), 128u);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing but the file itself: the temporary name is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
              1);

    auto again = read_or_create_identity(path);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->identity.hex_hash(), created->identity.hex_hash());
}

TEST(IdentityFile, AcceptsCaseWhiteSpaceAndTrailingCharacters) {
    const std::string expected = rns::Identity::from_private_hex(identity_text)->hex_hash();
    struct Case {
        std::string_view name;
        std::string content;
    };
    const Case cases[] = {
        {"lower case", identity_text},
        {"upper case", upper(identity_text)},
        {"line end", identity_text + "\n"},
        {"padded with spaces", "  " + identity_text + "   \r\n"},
        {"unicode white space", "\u00a0" + identity_text + "\u2003\u3000"},
        {"130 characters", identity_text + "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.path() / "reticulum_identity.hex";
        write_file(path, c.content);
        auto loaded = read_or_create_identity(path);
        ASSERT_TRUE(loaded) << loaded.error().reason;
        EXPECT_FALSE(loaded->created);
        EXPECT_EQ(loaded->identity.hex_hash(), expected);
        EXPECT_EQ(read_file(path), c.content) << "an existing file is never rewritten";
    }
}

TEST(IdentityFile, FailuresNameTheStep) {
    enum class Setup { Content, Directory, DanglingLink, ParentIsFile, Unwritable };
    struct Case {
        std::string_view name;
        Setup setup;
        std::string content;
        std::string_view text;
    };
    const Case cases[] = {
        {"127 characters", Setup::Content, identity_text.substr(0, 127),
         "Failed to parse identity"},
        {"non-hex character", Setup::Content, "g" + identity_text.substr(1),
         "Failed to parse identity"},
        {"empty file", Setup::Content, "", "Failed to parse identity"},
        {"not UTF-8", Setup::Content, identity_text + "\xff", "Failed to read identity file"},
        {"unreadable (a directory)", Setup::Directory, "", "Failed to read identity file"},
        // Only "does not exist" counts as absent, and a new file never replaces a name.
        {"dangling symlink", Setup::DanglingLink, "", "Failed to persist identity"},
        {"parent is a file", Setup::ParentIsFile, "", "Failed to read identity file"},
        {"directory cannot be made", Setup::Unwritable, "", "Failed to persist identity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path path = dir.path() / "reticulum_identity.hex";
        switch (c.setup) {
        case Setup::Content: write_file(path, c.content); break;
        case Setup::Directory: fs::create_directory(path); break;
        case Setup::DanglingLink: fs::create_symlink(dir.path() / "elsewhere", path); break;
        case Setup::ParentIsFile:
            write_file(dir.path() / "file", "x");
            path = dir.path() / "file" / "reticulum_identity.hex";
            break;
        case Setup::Unwritable: path = "/proc/vesk-rtransport-none/reticulum_identity.hex"; break;
        }
        auto loaded = read_or_create_identity(path);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text, c.text);
        EXPECT_FALSE(loaded.error().reason.empty());
        if (c.setup == Setup::DanglingLink) {
            EXPECT_TRUE(fs::is_symlink(path));
            EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
        }
    }
}

TEST(IdentityFileDeathTest, FailureEndsTheProcessWithAFatalReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child re-runs this body and never cleans up, so its file lives in memory only.
    auto load_short_identity = [] {
        const int fd = ::memfd_create("identity", 0);
        const std::string text = identity_text.substr(0, 127);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != 127) std::_Exit(1);
        load_or_create_identity("/proc/self/fd/" + std::to_string(fd));
    };
    EXPECT_EXIT(load_short_identity(), ::testing::ExitedWithCode(101),
                "^Failed to parse identity: ");
}

// --- Speed rules ---

TEST(InterfaceSpeeds, NameWordsPickTheSpeedInOrder) {
    struct Case {
        std::string_view name;
        std::uint64_t speed;
    };
    const Case cases[] = {
        {"Serial:/dev/ttyS1", 115'200},   {"WiFiMesh", 54'000'000},
        {"wifi-ap", 54'000'000},          {"Bluetooth serial bridge", 250'000},
        {"ble:repeater", 250'000},        {"/dev/ttyUSB0", 115'200},
        {"RNode LoRa", 12'500},           {"eth-bridge", 100'000'000},
        {"WiFi over serial", 54'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(interface_speed_for_name(c.name), c.speed);
    }
}

// --- One node, no peers ---

class FakeInterface final : public MeshInterface {
public:
    explicit FakeInterface(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    asio::awaitable<Result<void, TransportError>> send_raw(ByteView data) override;

private:
    std::string name_;
};

asio::awaitable<Result<void, TransportError>> FakeInterface::send_raw(ByteView data) {
    (void)data;
    co_return Result<void, TransportError>{};
}

class SoloNode : public ::testing::Test {
protected:
    void SetUp() override { node = make(); }
    void TearDown() override { node.reset(); }

    std::shared_ptr<ReticulumTransport> make(ReticulumLimits limits = {}) {
        return run_on(runtime, ReticulumTransport::create(config_in(dir.path(), {}, std::nullopt),
                                                          runtime.executor(), limits));
    }

    LogCapture logs;
    core::Runtime runtime{2};
    TempDir dir;
    std::shared_ptr<ReticulumTransport> node;
};

TEST_F(SoloNode, ConstructionLogsItsStepsInOrder) {
    node.reset();
    TempDir fresh;
    LogCapture lines(core::LogLevel::Info);
    // Nobody listens on these loopback ports; the clients keep retrying on their own.
    auto config = config_in(fresh.path(), {"127.0.0.1:1", "127.0.0.1:2"}, "127.0.0.1:0");
    auto first = run_on(runtime, ReticulumTransport::create(config, runtime.executor()));
    const std::string hash = first->identity_hash();
    const std::vector<std::string> expected = {
        "Generated new Reticulum identity -> " + config.identity_path.string(),
        "Reticulum identity: " + hash + " (transport_node=true)",
        "Reticulum: TCP server on 127.0.0.1:0",
        fmt::format("Reticulum: TCP server takes up to {} peers", rns::tcp_server_default_places()),
        "Reticulum: TCP client -> 127.0.0.1:1",
        "Reticulum: TCP client -> 127.0.0.1:2",
        "Reticulum Transport Node ready",
    };
    EXPECT_EQ(lines.messages(), expected);
    EXPECT_TRUE(first->tcp_server_port().has_value());
    const std::map<std::string, std::uint64_t, std::less<>> speeds = {{"LoRa", 12'500},
                                                                      {"Serial", 115'200},
                                                                      {"BLE", 250'000},
                                                                      {"WiFiMesh", 54'000'000},
                                                                      {"TCP", 100'000'000}};
    EXPECT_EQ(first->interface_speeds(), speeds);
    first.reset();

    LogCapture second_lines(core::LogLevel::Info);
    auto second = run_on(runtime, ReticulumTransport::create(config, runtime.executor()));
    EXPECT_EQ(second->identity_hash(), hash);
    EXPECT_FALSE(second_lines.contains("Generated new Reticulum identity"));
}

TEST_F(SoloNode, DestinationNamesFollowTheOneDotRule) {
    struct Case {
        std::string name;
        std::string full_name;  // what the mesh hashes
    };
    const Case cases[] = {
        {"vesk.node.state", "vesk.node.state.default"},
        {"vesk.ota", "vesk.ota"},
        {"plain", "plain.default"},
        {"leading.", "leading."},
        {".trailing", ".trailing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto registered = run_on(runtime, node->register_destination(c.name));
        ASSERT_TRUE(registered);
        EXPECT_EQ(registered->key, c.name);
        EXPECT_EQ(registered->hash, expected_hash(c.full_name, node->identity_hash()));
        EXPECT_TRUE(logs.contains("Reticulum: Registered '" + c.name + "' -> " + registered->hash));
    }
    auto again = run_on(runtime, node->register_destination("vesk.node.state"));
    EXPECT_EQ(again->hash, expected_hash("vesk.node.state.default", node->identity_hash()));
}

asio::awaitable<std::vector<std::string>> error_texts(std::shared_ptr<ReticulumTransport> node) {
    std::vector<std::string> out;
    auto text = [&out](const auto& result) {
        out.push_back(result ? std::string("ok") : result.error().message());
    };
    const std::string unknown(32, 'a');
    const Bytes data = bytes_of("data");

    auto r1 = co_await node->send_packet(std::string(31, 'a'), data);
    text(r1);
    auto r2 = co_await node->send_packet(unknown, data);
    text(r2);
    auto r3 = co_await node->announce("vesk.missing", {});
    text(r3);
    auto registered = co_await node->register_destination("vesk.here");
    (void)registered;
    auto r4 = co_await node->announce("vesk.here", {});
    text(r4);
    auto r5 = co_await node->announce("vesk.here", Bytes(400, 'x'));
    text(r5);
    auto r6 = co_await node->open_link("zz");
    text(r6);
    auto r7 = co_await node->open_link(unknown);
    text(r7);
    auto r8 = co_await node->link_send(unknown, data);
    text(r8);
    auto r9 = co_await node->link_receive(unknown);
    text(r9);
    auto r10 = co_await node->close_link(unknown);
    text(r10);
    auto r11 = co_await node->link_mdu(unknown);
    text(r11);
    auto r12 = co_await node->request_path("xyz");
    text(r12);
    co_return out;
}

TEST_F(SoloNode, ErrorsCarryTheirTexts) {
    const std::string unknown(32, 'a');
    const auto texts = run_on(runtime, error_texts(node));
    ASSERT_EQ(texts.size(), 12u);
    EXPECT_EQ(texts[0], "Transport error: Invalid hash: " + std::string(31, 'a'));
    EXPECT_EQ(texts[1], "No route to " + unknown);  // nothing carried it
    EXPECT_EQ(texts[2], "Transport error: Destination 'vesk.missing' not registered");
    EXPECT_EQ(texts[3], "Transport error: Announce of 'vesk.here' went out on no interface");
    EXPECT_TRUE(texts[4].starts_with("Transport error: TooLarge")) << texts[4];
    EXPECT_EQ(texts[5], "Transport error: Invalid hash: zz");
    EXPECT_EQ(texts[6], "No route to " + unknown);
    EXPECT_EQ(texts[7], "Link failed: Link " + unknown + " not tracked");
    EXPECT_EQ(texts[8], "Link failed: link_receive: no channel for link " + unknown);
    EXPECT_EQ(texts[9], "ok");
    EXPECT_EQ(texts[10], "Link failed: Link " + unknown + " not tracked");
    EXPECT_EQ(texts[11], "Transport error: Invalid hash: xyz");
    EXPECT_FALSE(logs.contains("Reticulum: Announced"));
}

asio::awaitable<std::vector<IncomingPacket>> inject_sources(
    std::shared_ptr<ReticulumTransport> node, std::vector<std::string> sources) {
    for (const auto& source : sources) co_await node->inject_packet(source, bytes_of(source));
    std::vector<IncomingPacket> out;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        auto packet = co_await node->receive_packet();
        if (packet) out.push_back(std::move(*packet));
    }
    co_return out;
}

TEST_F(SoloNode, InjectedPacketsTakeTheSpeedOfTheirSource) {
    run_on(runtime, node->register_interface(std::make_shared<FakeInterface>("BLE")));
    EXPECT_TRUE(logs.contains("Reticulum: Registered interface 'BLE' (speed=250000 bps)"));
    run_on(runtime, node->register_interface(std::make_shared<FakeInterface>("Serial:/dev/ttyS1")));
    EXPECT_EQ(node->interface_speeds().at("Serial:/dev/ttyS1"), 115'200u);
    EXPECT_EQ(node->interface_count(), 2u);

    struct Case {
        std::string source;
        std::uint64_t speed;
    };
    const std::vector<Case> cases = {
        {"lora:868", 115'200},
        {"serial:/dev/ttyS1", 115'200},
        {"ble:", 250'000},
        {"BLE:aa", 54'000'000},
        {"wifi:" + std::string(32, 'b'), 54'000'000},
        {"192.168.4.20:4242", 54'000'000},
    };
    std::vector<std::string> sources;
    for (const auto& c : cases) sources.push_back(c.source);
    auto packets = run_on(runtime, inject_sources(node, sources));
    ASSERT_EQ(packets.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].source);
        EXPECT_EQ(packets[i].source, cases[i].source);
        EXPECT_EQ(packets[i].data, bytes_of(cases[i].source));
        EXPECT_EQ(packets[i].link_speed, cases[i].speed);
    }
}

Bytes envelope(std::uint32_t type) {
    Bytes out = {1, static_cast<std::uint8_t>(type), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return out;
}

asio::awaitable<void> inject_then_flag(std::shared_ptr<ReticulumTransport> node,
                                       std::shared_ptr<std::atomic<bool>> done) {
    co_await node->inject_packet("wifi:3", envelope(2));
    done->store(true);
}

asio::awaitable<void> queue_holds_back_the_extra_packet(std::shared_ptr<ReticulumTransport> node) {
    co_await node->inject_packet("wifi:1", envelope(2));
    co_await node->inject_packet("wifi:2", envelope(2));
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "third inject", inject_then_flag(node, done));
    co_await core::sleep_for(50ms);
    EXPECT_FALSE(done->load()) << "the third packet waits for room";
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
        auto packet = co_await node->receive_packet();
        if (packet) order.push_back(packet->source);
        if (i == 0) {
            auto admitted_yet = [done] { return done->load(); };
            const bool admitted = co_await eventually(admitted_yet);
            EXPECT_TRUE(admitted);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"wifi:1", "wifi:2", "wifi:3"}));
}

TEST_F(SoloNode, FullPacketQueueMakesInjectWait) {
    node.reset();
    ReticulumLimits limits;
    limits.packet_queue_capacity = 2;
    node = make(limits);
    run_on(runtime, queue_holds_back_the_extra_packet(node));
}

// A radio reader hands in packets of a route nobody reads: it is slowed down for the read pause
// at most, then that packet is dropped (counted) and the next one of another route goes through.
asio::awaitable<void> unread_route_slows_inject_for_the_pause_only(
    std::shared_ptr<ReticulumTransport> node) {
    PacketFilter resources;
    resources.message_types.push_back(9);
    auto claimed = co_await core::with_timeout(1ms, node->receive_packet(resources));
    EXPECT_FALSE(claimed);
    co_await node->inject_packet("lora:1", envelope(9));
    const auto started = std::chrono::steady_clock::now();
    co_await node->inject_packet("lora:2", envelope(9));
    EXPECT_GE(std::chrono::steady_clock::now() - started, rns::read_pause);
    EXPECT_EQ(node->packets_dropped(9), 1u);
    co_await node->inject_packet("lora:3", envelope(2));
    auto packet = co_await within(node->receive_packet());
    EXPECT_TRUE(packet && *packet && (*packet)->source == "lora:3");
    auto first = co_await node->receive_packet(resources);
    EXPECT_TRUE(first && first->source == "lora:1");
}

TEST_F(SoloNode, UnreadRouteSlowsInjectForTheReadPauseOnly) {
    node.reset();
    ReticulumLimits limits;
    limits.packet_queue_capacity = 1;
    node = make(limits);
    run_on(runtime, unread_route_slows_inject_for_the_pause_only(node), 120s);
}

asio::awaitable<std::vector<std::uint32_t>> routed_types(std::shared_ptr<ReticulumTransport> node) {
    // The resource client's filter claims type 9 before any packet arrives.
    PacketFilter resources;
    resources.message_types.push_back(9);
    auto claimed = co_await core::with_timeout(1ms, node->receive_packet(resources));
    (void)claimed;
    co_await node->inject_packet("wifi:a", envelope(9));
    co_await node->inject_packet("wifi:b", envelope(2));
    co_await node->inject_packet("wifi:c", bytes_of("no envelope"));
    std::vector<std::uint32_t> out;
    for (int i = 0; i < 2; ++i) {
        auto packet = co_await node->receive_packet();
        out.push_back(packet ? envelope_message_type(packet->data).value_or(0) : 99);
    }
    auto resource = co_await node->receive_packet(resources);
    out.push_back(resource ? envelope_message_type(resource->data).value_or(0) : 99);
    co_return out;
}

TEST_F(SoloNode, PacketsGoToTheConsumerOfTheirMessageType) {
    const auto types = run_on(runtime, routed_types(node));
    // "no envelope" is too short for an envelope header (0 here): the default route takes it.
    const std::vector<std::uint32_t> expected = {2, 0, 9};
    EXPECT_EQ(types, expected);
}

TEST_F(SoloNode, PathRequestTaskAsksOnceForEachValidHash) {
    const std::string upper_hash = upper(std::string(32, 'e'));
    const std::string long_text = std::string(32, 'd') + "zzzzzzzz";
    const std::string short_text(31, 'c');
    {
        LogCapture lines(core::LogLevel::Info);
        run_on(runtime, path_request_task({short_text, upper_hash, long_text}, node, 0ms));
        const std::vector<std::string> expected = {
            "Reticulum: Sending path request for '" + short_text + "'",
            "Reticulum: Sending path request for '" + upper_hash + "'",
            "Reticulum: Path request sent for '" + upper_hash + "'",
            "Reticulum: Sending path request for '" + long_text + "'",
            "Reticulum: Path request sent for '" + long_text + "'",
        };
        EXPECT_EQ(lines.messages(), expected);
    }
}

asio::awaitable<std::vector<std::string>> udp_results(std::shared_ptr<ReticulumTransport> node) {
    std::vector<std::string> out;
    auto good = co_await node->spawn_udp_interface("127.0.0.1:0", "127.0.0.1:9");
    out.push_back(good ? "ok" : good.error().message());
    auto bad = co_await node->spawn_udp_interface("no-port", "127.0.0.1:9");
    out.push_back(bad ? "ok" : bad.error().message());
    co_return out;
}

TEST_F(SoloNode, SpawnsAUdpInterfaceOnLoopback) {
    const auto results = run_on(runtime, udp_results(node));
    EXPECT_EQ(results[0], "ok");
    EXPECT_TRUE(logs.contains("Reticulum: Spawning UDP interface 127.0.0.1:0 → 127.0.0.1:9"));
    EXPECT_TRUE(logs.contains("Reticulum: ✓ Native UDP interface active on mesh subnet"));
    EXPECT_EQ(results[1], "Transport error: Invalid UDP interface address: no-port");
}

// --- Background tasks fed directly ---

rns::LinkEvent link_event(rns::LinkEvent::Kind kind, std::uint8_t id, Bytes data = {}) {
    rns::LinkEvent event;
    event.kind = kind;
    event.link_id.fill(id);
    event.destination.fill(0xDD);
    event.data = std::move(data);
    return event;
}

std::string link_text(std::uint8_t id) {
    rns::LinkId link{};
    link.fill(id);
    return rns::to_hex(rns::view(link));
}

struct RouterFixture {
    explicit RouterFixture(std::size_t link_queue, std::size_t channel)
        : links(std::make_shared<LinkRoutes>(link_queue)),
          senders(std::make_shared<LinkChannelTable>()),
          receivers(std::make_shared<LinkChannelTable>()),
          names(std::make_shared<DestinationNames>()),
          refused(std::make_shared<std::vector<std::string>>()),
          router(links, senders, receivers, names, channel,
                 [refused = refused](const rns::LinkId& id) {
                     refused->push_back(rns::to_hex(rns::view(id)));
                 }) {
        HashBytes ours{};
        ours.fill(0xDD);
        names->put(ours, "vesk.ota.server");
    }

    std::shared_ptr<LinkRoutes> links;
    std::shared_ptr<LinkChannelTable> senders;
    std::shared_ptr<LinkChannelTable> receivers;
    std::shared_ptr<DestinationNames> names;
    std::shared_ptr<std::vector<std::string>> refused;
    LinkEventRouter router;
};

using Kind = rns::LinkEvent::Kind;

TEST(LinkEventRouter, RefusesLinksThatNoServiceAccepts) {
    LogCapture logs;
    RouterFixture fixture(4, 4);
    fixture.router.inbound(link_event(Kind::Established, 1));
    fixture.router.inbound(link_event(Kind::Data, 1, bytes_of("x")));
    EXPECT_EQ(*fixture.refused, std::vector<std::string>{link_text(1)});
    EXPECT_EQ(fixture.router.refused(), 1u);
    EXPECT_FALSE(fixture.receivers->find(link_text(1)));
    EXPECT_TRUE(logs.contains("Reticulum: Refused inbound link " + link_text(1) +
                              " to vesk.ota.server: no service accepts links there"));
    EXPECT_TRUE(logs.contains("Reticulum: Received data for unknown link " + link_text(1) +
                              " — no channel registered"));

    // Once the service asks for its links, they are accepted.
    auto queue = fixture.links->route({"vesk.ota.server"});
    fixture.router.inbound(link_event(Kind::Established, 2));
    EXPECT_EQ(fixture.refused->size(), 1u);
    auto link = queue->try_receive();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->link_id, link_text(2));
    EXPECT_EQ(link->remote, "incoming");  // the stack could not tell
    EXPECT_EQ(link->note, "vesk.ota.server");
    // The peer the stack names is the one shares count it under.
    auto from_peer = link_event(Kind::Established, 3);
    from_peer.remote = "192.0.2.7";
    fixture.router.inbound(from_peer);
    auto named = queue->try_receive();
    ASSERT_TRUE(named);
    EXPECT_EQ(named->remote, "192.0.2.7");
}

// One block of n bytes costs this much of a channel's bound.
std::size_t cost(std::size_t n) { return n + LinkChannel::block_overhead; }

TEST(LinkEventRouter, ChannelThatCannotStopItsReaderClosesTheLinkInsteadOfLosingABlock) {
    // Blocks fed straight in come from no interface reader that could stop: the channel takes
    // up to twice its bound, and the first block beyond ends the link at both ends.
    LogCapture logs;
    RouterFixture fixture(4, 2 * cost(1));
    auto queue = fixture.links->route({"vesk.ota.server"});
    fixture.router.inbound(link_event(Kind::Established, 1));
    for (std::uint8_t i = 0; i < 6; ++i) {
        fixture.router.inbound(link_event(Kind::Data, 1, Bytes{i}));
    }
    // Link 2 is not held up by the full channel of link 1.
    fixture.router.inbound(link_event(Kind::Established, 2));
    fixture.router.inbound(link_event(Kind::Data, 2, Bytes{9}));
    EXPECT_EQ(queue->size(), 2u);
    auto one = fixture.receivers->find(link_text(1));
    auto two = fixture.receivers->find(link_text(2));
    ASSERT_TRUE(one && two);
    EXPECT_EQ(*fixture.refused, std::vector<std::string>{link_text(1)}) << "closed at the stack";
    EXPECT_EQ(fixture.router.overrun(), 1u);
    EXPECT_EQ(one->dropped(), 1u) << "nothing is offered to a closed channel";
    // The reader gets every block before the lost one, then the end: never a hole.
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(one->try_receive(), Bytes{i});
    EXPECT_FALSE(one->try_receive());
    EXPECT_TRUE(one->is_closed());
    EXPECT_EQ(two->try_receive(), Bytes{9});
    EXPECT_EQ(two->dropped(), 0u);
    EXPECT_TRUE(logs.contains("Reticulum: Link " + link_text(1) + " channel full (" +
                              std::to_string(4 * cost(1)) +
                              " bytes unread): dropped 1 block(s): closing the link"));

    fixture.router.inbound(link_event(Kind::Closed, 1));
    auto after = fixture.receivers->find(link_text(1));
    EXPECT_TRUE(after && after->is_closed()) << "the reader still learns the end from its channel";
    EXPECT_TRUE(logs.contains("Reticulum: Link " + link_text(1) +
                              " closed; 1 block(s) were dropped for a full channel"));
}

TEST(LinkEventRouter, FullAcceptQueueRefusesTheNewLinkAtOnce) {
    LogCapture logs;
    RouterFixture fixture(1, 4);
    auto queue = fixture.links->route({"vesk.ota.server"});
    fixture.router.inbound(link_event(Kind::Established, 1));
    fixture.router.inbound(link_event(Kind::Established, 2));
    EXPECT_EQ(*fixture.refused, std::vector<std::string>{link_text(2)});
    EXPECT_FALSE(fixture.receivers->find(link_text(2)));
    EXPECT_TRUE(logs.contains("Reticulum: Refused inbound link " + link_text(2) +
                              " to vesk.ota.server: 1 links wait to be accepted"));
    // A close is not held up either.
    fixture.router.inbound(link_event(Kind::Closed, 1));
    auto after = fixture.receivers->find(link_text(1));
    EXPECT_TRUE(after && after->is_closed()) << "the reader still learns the end from its channel";
    auto first = queue->try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->link_id, link_text(1));
}

TEST(LinkEventRouter, OutboundLinksHaveTheirOwnBoundedChannel) {
    LogCapture logs;
    RouterFixture fixture(4, 4);
    open_link_channel(*fixture.senders, *fixture.receivers, link_text(5), cost(1));
    open_link_channel(*fixture.senders, *fixture.receivers, link_text(6), cost(1));
    for (std::uint8_t i = 0; i < 4; ++i) {
        fixture.router.outbound(link_event(Kind::Data, 5, Bytes{i}));
    }
    fixture.router.outbound(link_event(Kind::Data, 6, Bytes{7}));
    EXPECT_EQ(*fixture.refused, std::vector<std::string>{link_text(5)});
    fixture.router.outbound(link_event(Kind::Closed, 5));
    auto five = fixture.receivers->find(link_text(5));
    ASSERT_TRUE(five) << "the receiving end stays until close_link";
    EXPECT_EQ(five->dropped(), 1u);
    EXPECT_EQ(five->try_receive(), Bytes{0});
    EXPECT_EQ(five->try_receive(), Bytes{1});
    EXPECT_FALSE(five->try_receive());
    EXPECT_FALSE(fixture.senders->find(link_text(5))) << "closed: nothing more arrives";
    EXPECT_EQ(fixture.receivers->find(link_text(6))->try_receive(), Bytes{7});
    EXPECT_TRUE(logs.contains("Reticulum: Link " + link_text(5) +
                              " closed; 1 block(s) were dropped for a full channel"));
}

TEST(DataReceiver, PacketsCarryTheDestinationAndTheTcpSpeed) {
    LogCapture logs;
    auto events = std::make_shared<core::Broadcast<rns::DataEvent>>(4);
    auto speeds = std::make_shared<InterfaceSpeeds>();
    speeds->put("TCP", 49'999);
    auto packets = std::make_shared<PacketRoutes>(4);
    auto task = data_receiver_task({rns::Subscription{}, events->subscribe()}, speeds, packets,
                                   std::make_shared<RouteDrops>());
    rns::DataEvent event;
    event.destination.fill(0xAB);
    event.data = bytes_of("hello");
    events->send(event);
    events->close();
    run_task(std::move(task));
    auto packet = packets->route({})->try_receive();
    ASSERT_TRUE(packet);
    std::string expected_source;
    for (int i = 0; i < 16; ++i) expected_source += "ab";
    EXPECT_EQ(packet->source, expected_source);
    EXPECT_EQ(packet->data, bytes_of("hello"));
    EXPECT_EQ(packet->link_speed, 49'999u);
    EXPECT_TRUE(logs.messages().empty());
}

// --- Two nodes over loopback TCP ---

// Node b listens on 127.0.0.1 (a free port); node a connects to it.
class TwoNodes : public ::testing::Test {
protected:
    void SetUp() override {
        b = run_on(runtime, ReticulumTransport::create(config_in(dir_b.path(), {}, "127.0.0.1:0"),
                                                       runtime.executor(), b_limits()));
        auto port = b->tcp_server_port();
        ASSERT_TRUE(port);
        a = run_on(runtime, ReticulumTransport::create(
                                config_in(dir_a.path(), {"127.0.0.1:" + std::to_string(*port)},
                                          std::nullopt),
                                runtime.executor(), a_limits()));
    }
    void TearDown() override {
        a.reset();
        b.reset();
    }
    virtual ReticulumLimits a_limits() const { return {}; }
    virtual ReticulumLimits b_limits() const { return {}; }

    LogCapture logs;
    core::Runtime runtime{2};
    TempDir dir_a;
    TempDir dir_b;
    std::shared_ptr<ReticulumTransport> a;
    std::shared_ptr<ReticulumTransport> b;
};

// Registers `name` at `to`, announces it and waits until `from` has heard the announce.
asio::awaitable<std::string> reachable(std::shared_ptr<ReticulumTransport> from,
                                       std::shared_ptr<ReticulumTransport> to, std::string name,
                                       Bytes app_data = {}) {
    auto registered = co_await to->register_destination(name);
    const std::string hash = registered->hash;
    auto announced = co_await announce_when_connected(to, name, std::move(app_data));
    EXPECT_TRUE(announced) << announced.error().message();
    auto heard_yet = [from, hash] { return from->knows_destination(hash); };
    const bool heard = co_await eventually(heard_yet);
    EXPECT_TRUE(heard) << "the announce of " << name << " did not arrive";
    co_return hash;
}

struct LinkPair {
    std::string outbound;  // a's id
    IncomingLink inbound;  // what b accepted
};

asio::awaitable<std::optional<LinkPair>> linked(std::shared_ptr<ReticulumTransport> from,
                                                std::shared_ptr<ReticulumTransport> to,
                                                std::string hash,
                                                std::optional<std::string> name = std::nullopt) {
    // The service asks before the link arrives, as services do from start-up: a link that no
    // service accepts is refused.
    auto claim = co_await within(to->accept_link(name), 1ms);
    EXPECT_FALSE(claim);
    auto opened = co_await from->open_link(hash);
    if (!opened) {
        ADD_FAILURE() << opened.error().message();
        co_return std::nullopt;
    }
    EXPECT_EQ(opened->destination_hash, hash);
    auto accepted = co_await within(to->accept_link(std::move(name)));
    if (!accepted || !*accepted) {
        ADD_FAILURE() << "no inbound link";
        co_return std::nullopt;
    }
    co_return LinkPair{opened->link_id, std::move(**accepted)};
}

asio::awaitable<void> hear_and_deliver(std::shared_ptr<ReticulumTransport> a,
                                       std::shared_ptr<ReticulumTransport> b, LogCapture& logs) {
    const std::string hash = co_await reachable(a, b, "vesk.node.state", bytes_of("hello"));
    EXPECT_TRUE(logs.contains("Reticulum: Announced 'vesk.node.state'"));
    // The stack knows the path before the announce receiver task has logged the announce.
    const std::string heard_line =
        "Reticulum: ✓ Peer discovered! Announce received: " + hash + " (5 bytes app_data)";
    auto logged = [&logs, heard_line] { return logs.contains(heard_line); };
    const bool heard = co_await eventually(logged);
    EXPECT_TRUE(heard) << heard_line;

    auto sent = co_await a->send_packet(hash, envelope(3));
    EXPECT_TRUE(sent) << sent.error().message();
    auto received = co_await within(b->receive_packet());
    if (!received || !*received) {
        ADD_FAILURE() << "the packet did not arrive";
        co_return;
    }
    EXPECT_EQ((*received)->data, envelope(3));
    EXPECT_EQ((*received)->source, hash);
    EXPECT_EQ((*received)->link_speed, 100'000'000u);
    auto more = co_await within(b->receive_packet(), 100ms);
    EXPECT_FALSE(more) << "one packet, one IncomingPacket";

    // Too large for one packet: refused, not dropped in silence.
    auto large = co_await a->send_packet(hash, Bytes(600, 1));
    EXPECT_FALSE(large);
    if (!large) {
        EXPECT_TRUE(large.error().message().starts_with("Transport error: TooLarge"));
    }
}

TEST_F(TwoNodes, AnnouncesAreHeardAndPacketsDelivered) {
    run_on(runtime, hear_and_deliver(a, b, logs));
}

// a hands the digests in b's node-state announces to its receivers, and nothing else.
asio::awaitable<void> hand_over_announced_digests(std::shared_ptr<ReticulumTransport> a,
                                                  std::shared_ptr<ReticulumTransport> b) {
    a->deliver_announces("vesk.node.state", {3});
    const Bytes digest = envelope(3);
    const std::string hash = co_await reachable(a, b, "vesk.node.state", digest);
    auto first = co_await within(a->receive_packet());
    if (!first || !*first) {
        ADD_FAILURE() << "the announced digest did not arrive";
        co_return;
    }
    EXPECT_EQ((*first)->data, digest);
    EXPECT_EQ((*first)->source, hash);
    EXPECT_EQ((*first)->link_speed, 100'000'000u);

    // A state envelope in the announce, and a digest under another name, stay out.
    auto state = co_await b->announce("vesk.node.state", envelope(2));
    EXPECT_TRUE(state);
    const std::string other = co_await reachable(a, b, "vesk.gateway.internet", digest);
    EXPECT_FALSE(other.empty());
    Bytes second_digest = envelope(3);
    second_digest.push_back(0x42);  // a later digest, told apart by its trailing byte
    auto again = co_await b->announce("vesk.node.state", second_digest);
    EXPECT_TRUE(again);
    auto next = co_await within(a->receive_packet());
    if (!next || !*next) {
        ADD_FAILURE() << "the later digest did not arrive";
        co_return;
    }
    EXPECT_EQ((*next)->data, second_digest);
    EXPECT_EQ((*next)->source, hash);
    auto more = co_await within(a->receive_packet(), 100ms);
    EXPECT_FALSE(more) << "each announce once, and only digests";
}

TEST_F(TwoNodes, AnnouncedDigestsReachReceiversAsPacketsFromTheAnnouncer) {
    run_on(runtime, hand_over_announced_digests(a, b));
}

TEST_F(TwoNodes, KnowsItsOwnDestinationsOnly) {
    auto registered = run_on(runtime, b->register_destination("vesk.node.state"));
    ASSERT_TRUE(registered);
    EXPECT_TRUE(b->is_own_destination(registered->hash));
    EXPECT_TRUE(b->is_own_destination(upper(registered->hash)));
    EXPECT_FALSE(a->is_own_destination(registered->hash));
    EXPECT_FALSE(b->is_own_destination(b->identity_hash()));
    EXPECT_FALSE(b->is_own_destination("not a hash"));
}

asio::awaitable<void> exchange_and_close_from_opener(std::shared_ptr<ReticulumTransport> a,
                                                     std::shared_ptr<ReticulumTransport> b,
                                                     LogCapture& logs) {
    using namespace asio::experimental::awaitable_operators;
    const std::string hash = co_await reachable(a, b, "vesk.node.state");
    auto pair = co_await linked(a, b, hash);
    if (!pair) co_return;
    EXPECT_EQ(pair->inbound.link_id, pair->outbound);
    EXPECT_EQ(pair->inbound.remote, "127.0.0.1");  // the TCP peer's address, for shares
    EXPECT_EQ(pair->inbound.note, "vesk.node.state");
    EXPECT_TRUE(logs.contains("Reticulum: Link " + pair->outbound + " -> " + hash));
    // The acceptor may take the link before its router has logged it.
    const std::string established = "Reticulum: Inbound link " + pair->outbound + " established";
    auto logged = [&logs, established] { return logs.contains(established); };
    const bool established_logged = co_await eventually(logged);
    EXPECT_TRUE(established_logged) << established;

    auto to_b = co_await a->link_send(pair->outbound, bytes_of("to b"));
    EXPECT_TRUE(to_b) << to_b.error().message();
    auto at_b = co_await within(b->link_receive(pair->inbound.link_id));
    EXPECT_TRUE(at_b && *at_b && **at_b == bytes_of("to b"));

    auto to_a = co_await b->link_send(pair->inbound.link_id, bytes_of("to a"));
    EXPECT_TRUE(to_a) << to_a.error().message();
    auto at_a = co_await within(a->link_receive(pair->outbound));
    EXPECT_TRUE(at_a && *at_a && **at_a == bytes_of("to a"));

    auto mdu = co_await a->link_mdu(pair->outbound);
    EXPECT_TRUE(mdu && *mdu >= 431u);

    // b waits for data while a closes: b's reader learns that the link is over.
    auto outcome =
        co_await (within(b->link_receive(pair->inbound.link_id)) && a->close_link(pair->outbound));
    auto& reader = std::get<0>(outcome);
    EXPECT_TRUE(std::get<1>(outcome));
    EXPECT_TRUE(reader && !*reader &&
                reader->error().kind() == TransportError::Kind::ChannelClosed);
    EXPECT_TRUE(logs.contains("Reticulum: Closed link " + pair->outbound));

    auto after = co_await a->link_receive(pair->outbound);
    EXPECT_FALSE(after);
    auto again = co_await a->close_link(pair->outbound);
    EXPECT_TRUE(again);
    const auto messages = logs.messages();
    const auto closed_lines =
        std::count(messages.begin(), messages.end(), "Reticulum: Closed link " + pair->outbound);
    EXPECT_EQ(closed_lines, 1);
}

TEST_F(TwoNodes, LinkCarriesDataBothWaysAndClosesFromTheOpener) {
    run_on(runtime, exchange_and_close_from_opener(a, b, logs));
}

asio::awaitable<void> close_from_acceptor(std::shared_ptr<ReticulumTransport> a,
                                          std::shared_ptr<ReticulumTransport> b, LogCapture& logs) {
    const std::string hash = co_await reachable(a, b, "vesk.node.state");
    auto pair = co_await linked(a, b, hash);
    if (!pair) co_return;
    auto closed = co_await b->close_link(pair->inbound.link_id);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(logs.contains("Reticulum: Closed link " + pair->inbound.link_id));

    // The peer hears of it: the opener's reader ends, and its sends fail.
    auto reader = co_await within(a->link_receive(pair->outbound));
    EXPECT_TRUE(reader && !*reader &&
                reader->error().kind() == TransportError::Kind::ChannelClosed);
    auto sent = co_await a->link_send(pair->outbound, bytes_of("late"));
    EXPECT_FALSE(sent);
    if (!sent) {
        EXPECT_EQ(sent.error().message(), "Transport error: data_packet failed: LinkClosed");
    }
    auto at_b = co_await b->link_receive(pair->inbound.link_id);
    EXPECT_FALSE(at_b);
}

TEST_F(TwoNodes, AcceptorClosesTheLinkAtTheStackToo) {
    run_on(runtime, close_from_acceptor(a, b, logs));
}

asio::awaitable<void> links_by_destination(std::shared_ptr<ReticulumTransport> a,
                                           std::shared_ptr<ReticulumTransport> b) {
    const std::string ota = co_await reachable(a, b, "vesk.ota.server");
    const std::string gateway = co_await reachable(a, b, "vesk.gateway.internet");
    // Both services ask before any link arrives, as they do from start-up.
    auto claim_ota = co_await within(b->accept_link("vesk.ota.server"), 1ms);
    auto claim_gateway = co_await within(b->accept_link("vesk.gateway.internet"), 1ms);
    EXPECT_FALSE(claim_ota || claim_gateway);

    auto to_ota = co_await a->open_link(ota);
    auto to_gateway = co_await a->open_link(gateway);
    EXPECT_TRUE(to_ota && to_gateway);
    auto gateway_link = co_await within(b->accept_link("vesk.gateway.internet"));
    auto ota_link = co_await within(b->accept_link("vesk.ota.server"));
    EXPECT_TRUE(gateway_link && *gateway_link && (*gateway_link)->note == "vesk.gateway.internet");
    EXPECT_TRUE(ota_link && *ota_link && (*ota_link)->note == "vesk.ota.server");
    if (to_ota && ota_link && *ota_link) {
        EXPECT_EQ((*ota_link)->link_id, to_ota->link_id);
    }
    auto unclaimed = co_await within(b->accept_link(), 100ms);
    EXPECT_FALSE(unclaimed);
}

TEST_F(TwoNodes, InboundLinksGoToTheServiceOfTheirDestination) {
    run_on(runtime, links_by_destination(a, b));
}

asio::awaitable<void> resource_over_link(std::shared_ptr<ReticulumTransport> a,
                                         std::shared_ptr<ReticulumTransport> b, LogCapture& logs) {
    const std::string hash = co_await reachable(a, b, "vesk.node.state");
    auto pair = co_await linked(a, b, hash);
    if (!pair) co_return;
    Bytes block(5000);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i % 251);
    auto sent = co_await a->send_resource(pair->outbound, block);
    EXPECT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(logs.contains("Reticulum: Resource transfer (5000 bytes) via link " +
                              pair->outbound + " (speed=100000000 bps)"));

    Bytes joined;
    std::optional<ResourceChunkHeader> last;
    for (std::uint32_t index = 0;; ++index) {
        auto frame = co_await within(b->link_receive(pair->inbound.link_id));
        if (!frame || !*frame) {
            ADD_FAILURE() << "chunk " << index << " did not arrive";
            co_return;
        }
        EXPECT_LE((*frame)->size(), 1200u);
        auto header = ResourceChunkHeader::from_bytes(**frame);
        if (!header) {
            ADD_FAILURE() << "chunk without header";
            co_return;
        }
        EXPECT_EQ(header->chunk_index, index);
        joined.insert(joined.end(), (*frame)->begin() + resource_header_size, (*frame)->end());
        if (header->chunk_index + 1 == header->chunk_count) {
            last = header;
            break;
        }
    }
    EXPECT_EQ(joined, block);
    EXPECT_EQ(last->chunk_count, 5u);  // 1148 data bytes per chunk
    const auto digest = rns::crypto::sha256(block);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), last->checksum.begin()));
}

TEST_F(TwoNodes, ResourceLargerThanOnePacketArrivesInChunks) {
    run_on(runtime, resource_over_link(a, b, logs));
}

// --- Link flow control ---

// Bytes that differ from block to block, so that a lost, doubled or swapped block shows.
Bytes pattern(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    }
    return out;
}

// Sends `data` as fast as link_send takes it, in blocks of the link's MDU or of `chunk` bytes.
asio::awaitable<Result<void, TransportError>> send_all(std::shared_ptr<ReticulumTransport> from,
                                                       std::string link_id, const Bytes& data,
                                                       std::size_t chunk = 0) {
    auto mdu = co_await from->link_mdu(link_id);
    if (!mdu) co_return unexpected(mdu.error());
    const std::size_t block = chunk > 0 ? std::min(chunk, *mdu) : *mdu;
    for (std::size_t offset = 0; offset < data.size(); offset += block) {
        const std::size_t n = std::min(block, data.size() - offset);
        auto sent = co_await from->link_send(link_id, ByteView(data).subspan(offset, n));
        if (!sent) co_return sent;
    }
    co_return Result<void, TransportError>{};
}

struct Received {
    Bytes data;
    std::optional<TransportError> ended;  // why reading stopped early
};

// How a test's reader stays slower than the sender: a wait after each block, a byte rate.
struct Pace {
    std::chrono::milliseconds per_block{0};
    std::size_t bytes_per_second = 0;  // 0: no rate
};

// Reads after `pause` until `total` bytes arrived or the link ended.
asio::awaitable<Received> read_all(std::shared_ptr<ReticulumTransport> at, std::string link_id,
                                   std::size_t total, std::chrono::milliseconds pause,
                                   Pace pace = {}) {
    if (pause > 0ms) co_await core::sleep_for(pause);
    Received out;
    const auto started = std::chrono::steady_clock::now();
    while (out.data.size() < total) {
        auto block = co_await at->link_receive(link_id);
        if (!block) {
            out.ended = block.error();
            break;
        }
        out.data.insert(out.data.end(), block->begin(), block->end());
        auto due = std::chrono::steady_clock::now() + pace.per_block;
        if (pace.bytes_per_second > 0) {
            due = started +
                  std::chrono::microseconds(out.data.size() * 1'000'000 / pace.bytes_per_second);
        }
        const auto now = std::chrono::steady_clock::now();
        if (due > now) co_await core::sleep_for(due - now);
    }
    co_return out;
}

// a sends 4,000,000 bytes to b's reader, which reads at once and, on a second link, only after
// 3 s: both get every byte in order, however much faster the sender is.
asio::awaitable<void> every_block_arrives(std::shared_ptr<ReticulumTransport> a,
                                          std::shared_ptr<ReticulumTransport> b) {
    using namespace asio::experimental::awaitable_operators;
    const std::string hash = co_await reachable(a, b, "vesk.ota.server");
    const Bytes image = pattern(4'000'000);
    const auto digest = rns::crypto::sha256(image);
    for (const auto pause : {0ms, 3000ms}) {
        // A coroutine moves between threads: no SCOPED_TRACE, the pause goes in each message.
        const std::string when = "reader pausing " + std::to_string(pause.count()) + " ms";
        auto pair = co_await linked(a, b, hash, "vesk.ota.server");
        if (!pair) co_return;
        auto up = co_await a->await_link_established(pair->outbound, 20s);
        EXPECT_TRUE(up) << when << ": " << up.error().message();
        auto [sent, received] = co_await (send_all(a, pair->outbound, image) &&
                                          read_all(b, pair->inbound.link_id, image.size(), pause));
        EXPECT_TRUE(sent) << when << ": " << sent.error().message();
        EXPECT_FALSE(received.ended) << when << ": " << received.ended->message();
        EXPECT_EQ(received.data.size(), image.size()) << when;
        EXPECT_TRUE(rns::crypto::sha256(received.data) == digest) << when;
        EXPECT_EQ(b->link_blocks_dropped(pair->inbound.link_id), 0u) << when;
        auto closed = co_await a->close_link(pair->outbound);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(b->links_overrun(), 0u);
}

TEST_F(TwoNodes, ReaderGetsEveryBlockInOrderWhateverTheSenderSpeed) {
    run_on(runtime, every_block_arrives(a, b), 180s);
}

// a and b each connect to hub h, a node that routes for both; links from a to b pass through h.
class ThroughHub : public ::testing::Test {
protected:
    void SetUp() override {
        hub =
            run_on(runtime, ReticulumTransport::create(config_in(dir_hub.path(), {}, "127.0.0.1:0"),
                                                       runtime.executor(), hub_limits()));
        auto port = hub->tcp_server_port();
        ASSERT_TRUE(port);
        const std::vector<std::string> to_hub{"127.0.0.1:" + std::to_string(*port)};
        a = run_on(runtime,
                   ReticulumTransport::create(config_in(dir_a.path(), to_hub, std::nullopt),
                                              runtime.executor(), a_limits()));
        b = run_on(runtime,
                   ReticulumTransport::create(config_in(dir_b.path(), to_hub, std::nullopt),
                                              runtime.executor(), b_limits()));
    }
    void TearDown() override {
        a.reset();
        b.reset();
        hub.reset();
    }
    virtual ReticulumLimits hub_limits() const { return {}; }
    virtual ReticulumLimits a_limits() const { return {}; }
    virtual ReticulumLimits b_limits() const { return {}; }

    LogCapture logs;
    core::Runtime runtime{2};
    TempDir dir_hub;
    TempDir dir_a;
    TempDir dir_b;
    std::shared_ptr<ReticulumTransport> hub;
    std::shared_ptr<ReticulumTransport> a;
    std::shared_ptr<ReticulumTransport> b;
};

TEST_F(ThroughHub, ReaderGetsEveryBlockInOrderWhateverTheSenderSpeed) {
    run_on(runtime, every_block_arrives(a, b), 180s);
}

// Two links on one connection: b never reads the first. The second keeps flowing (held up at
// most by the pause), and the unread one is closed at both ends once the pause has passed.
asio::awaitable<void> unread_link_is_closed(std::shared_ptr<ReticulumTransport> a,
                                            std::shared_ptr<ReticulumTransport> b,
                                            LogCapture& logs) {
    using namespace asio::experimental::awaitable_operators;
    const std::string ota = co_await reachable(a, b, "vesk.ota.server");
    const std::string gateway = co_await reachable(a, b, "vesk.gateway.internet");
    auto unread = co_await linked(a, b, ota, "vesk.ota.server");
    auto working = co_await linked(a, b, gateway, "vesk.gateway.internet");
    if (!unread || !working) co_return;
    const Bytes flood = pattern(8'000'000);
    const Bytes stream = pattern(400'000);
    const auto started = std::chrono::steady_clock::now();
    auto [flooded, streamed, received] =
        co_await (send_all(a, unread->outbound, flood) && send_all(a, working->outbound, stream) &&
                  read_all(b, working->inbound.link_id, stream.size(), 0ms));
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(streamed) << streamed.error().message();
    EXPECT_FALSE(received.ended);
    EXPECT_TRUE(received.data == stream) << "the working link lost nothing";
    // The unread link ended: the sender learned it, after no less than the pause.
    EXPECT_FALSE(flooded);
    EXPECT_GE(took, rns::read_pause);
    EXPECT_EQ(b->links_overrun(), 1u);
    EXPECT_TRUE(logs.contains("Reticulum: Link " + unread->inbound.link_id +
                              " its reader made no room within 5 s: closing the link"));
    auto ended = co_await within(a->link_receive(unread->outbound));
    EXPECT_TRUE(ended && !*ended && ended->error().kind() == TransportError::Kind::ChannelClosed);
    // What was queued before the end stays readable: where the sent data begins, a full
    // channel of it, then the end, never a hole.
    auto left = co_await read_all(b, unread->inbound.link_id, flood.size(), 0ms);
    EXPECT_TRUE(left.ended && left.ended->kind() == TransportError::Kind::ChannelClosed);
    EXPECT_GE(left.data.size(), ReticulumLimits{}.link_channel_bytes / 2);
    EXPECT_LT(left.data.size(), flood.size());
    EXPECT_TRUE(std::equal(left.data.begin(), left.data.end(), flood.begin()));
}

TEST_F(TwoNodes, UnreadLinkIsClosedAfterThePauseAndHoldsUpNoOther) {
    run_on(runtime, unread_link_is_closed(a, b, logs), 180s);
}

// Twelve links on one connection that b never reads, beside one it reads: the working link is
// held up at most one pause in all, not a pause for each unread link, and loses nothing.
asio::awaitable<void> unread_links_hold_one_pause(std::shared_ptr<ReticulumTransport> a,
                                                  std::shared_ptr<ReticulumTransport> b) {
    using namespace asio::experimental::awaitable_operators;
    const std::string ota = co_await reachable(a, b, "vesk.ota.server");
    const std::string gateway = co_await reachable(a, b, "vesk.gateway.internet");
    constexpr int unread_count = 12;
    std::vector<LinkPair> unread;
    for (int i = 0; i < unread_count; ++i) {
        auto pair = co_await linked(a, b, ota, "vesk.ota.server");
        if (!pair) co_return;
        unread.push_back(std::move(*pair));
    }
    auto working = co_await linked(a, b, gateway, "vesk.gateway.internet");
    if (!working) co_return;
    auto flood = std::make_shared<const Bytes>(pattern(3'000'000));
    const Bytes stream = pattern(2'000'000);
    // All at once on the same connection, so that every unread channel fills together.
    auto floods_ended = std::make_shared<std::atomic<int>>(0);
    auto executor = co_await asio::this_coro::executor;
    for (const auto& pair : unread) {
        auto send = [](std::shared_ptr<ReticulumTransport> from, std::string link_id,
                       std::shared_ptr<const Bytes> data,
                       std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<void> {
            auto flooded = co_await send_all(from, link_id, *data);
            (void)flooded;  // ends when b closes the link
            ++*ended;
        };
        core::spawn(executor, "unread flood", send(a, pair.outbound, flood, floods_ended));
    }
    const auto started = std::chrono::steady_clock::now();
    auto [streamed, received] =
        co_await (send_all(a, working->outbound, stream) &&
                  read_all(b, working->inbound.link_id, stream.size(), 0ms));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(streamed) << streamed.error().message();
    EXPECT_FALSE(received.ended) << received.ended->message();
    EXPECT_TRUE(received.data == stream) << "the working link lost nothing";
    // Held a pause for each unread link, the stream would take twelve of them; a generous
    // bound on a loaded machine is still well below that.
    EXPECT_LT(took, 4 * rns::read_pause);
    auto up = co_await a->await_link_established(working->outbound, 1s);
    EXPECT_TRUE(up) << "the working link stands";
    auto all_floods_ended = [floods_ended] { return *floods_ended == unread_count; };
    const bool all_ended = co_await eventually(all_floods_ended);
    EXPECT_TRUE(all_ended) << "every unread link was closed";
    EXPECT_EQ(b->links_overrun(), static_cast<std::uint64_t>(unread_count));
}

TEST_F(TwoNodes, TwelveUnreadLinksHoldTheWorkingOneAtMostOnePauseInAll) {
    run_on(runtime, unread_links_hold_one_pause(a, b), 240s);
}

// A link started right after b gave up an unread one on the same connection, read steadily
// but slower than a sends (its channel fills now and then): it gets its own pause each time
// and every byte, never given up inside the other's pause.
asio::awaitable<void> steady_reader_beside_given_up(std::shared_ptr<ReticulumTransport> a,
                                                    std::shared_ptr<ReticulumTransport> b) {
    using namespace asio::experimental::awaitable_operators;
    const std::string ota = co_await reachable(a, b, "vesk.ota.server");
    const std::string gateway = co_await reachable(a, b, "vesk.gateway.internet");
    auto unread = co_await linked(a, b, ota, "vesk.ota.server");
    auto steady = co_await linked(a, b, gateway, "vesk.gateway.internet");
    if (!unread || !steady) co_return;
    const Bytes flood = pattern(8'000'000);
    auto flooded = co_await send_all(a, unread->outbound, flood);
    EXPECT_FALSE(flooded) << "b closes the unread link";
    EXPECT_EQ(b->links_overrun(), 1u);
    const Bytes stream = pattern(2'000'000);
    auto [streamed, received] =
        co_await (send_all(a, steady->outbound, stream) &&
                  read_all(b, steady->inbound.link_id, stream.size(), 0ms, Pace{0ms, 400'000}));
    EXPECT_TRUE(streamed) << streamed.error().message();
    EXPECT_FALSE(received.ended) << received.ended->message();
    EXPECT_TRUE(received.data == stream) << received.data.size() << " of " << stream.size();
    EXPECT_EQ(b->links_overrun(), 1u);
}

TEST_F(TwoNodes, SteadyReaderBesideAGivenUpLinkGetsEveryByte) {
    run_on(runtime, steady_reader_beside_given_up(a, b), 180s);
}

// The sender learns that its bytes reached the peer only once they left both nodes' queues and
// the peer's read pause passed with the link standing; what it bills is what left its queue.
asio::awaitable<void> delivery_is_known(std::shared_ptr<ReticulumTransport> a,
                                        std::shared_ptr<ReticulumTransport> b) {
    using namespace asio::experimental::awaitable_operators;
    const std::string ota = co_await reachable(a, b, "vesk.ota.server");
    const Bytes image = pattern(1'500'000);
    {
        auto pair = co_await linked(a, b, ota, "vesk.ota.server");
        if (!pair) co_return;
        EXPECT_EQ(a->link_bytes_sent(pair->outbound), std::nullopt) << "nothing sent yet";
        auto [sent, received] = co_await (send_all(a, pair->outbound, image) &&
                                          read_all(b, pair->inbound.link_id, image.size(), 0ms));
        EXPECT_TRUE(sent);
        EXPECT_EQ(received.data.size(), image.size());
        auto delivered = co_await a->await_link_delivered(pair->outbound, 30s);
        EXPECT_TRUE(delivered) << delivered.error().message();
        EXPECT_EQ(a->link_bytes_sent(pair->outbound), image.size());
        (void)co_await a->close_link(pair->outbound);
    }
    {
        // b's reader pauses past the pause: b closes the link, and the sender hears of no
        // delivery, however soon its sends returned.
        auto pair = co_await linked(a, b, ota, "vesk.ota.server");
        if (!pair) co_return;
        auto sent = co_await send_all(a, pair->outbound, image);
        EXPECT_TRUE(sent) << sent.error().message();
        auto delivered = co_await a->await_link_delivered(pair->outbound, 60s);
        EXPECT_FALSE(delivered);
        if (!delivered) {
            EXPECT_EQ(delivered.error().kind(), TransportError::Kind::LinkFailed)
                << delivered.error().message();
        }
        const auto billed = a->link_bytes_sent(pair->outbound);
        EXPECT_TRUE(billed && *billed <= image.size());
        auto left = co_await read_all(b, pair->inbound.link_id, image.size(), 0ms);
        EXPECT_TRUE(left.ended);
        (void)co_await a->close_link(pair->outbound);
    }
}

TEST_F(TwoNodes, DeliveryIsKnownOnlyOnceThePeerCouldHaveReadIt) {
    run_on(runtime, delivery_is_known(a, b), 180s);
}

// b's reader is slower than a sends: every byte arrives, the sender's link stands throughout
// and learns of the delivery.
asio::awaitable<void> slow_reader_gets_all(std::shared_ptr<ReticulumTransport> a,
                                           std::shared_ptr<ReticulumTransport> b, std::size_t size,
                                           Pace pace, std::size_t chunk = 0) {
    using namespace asio::experimental::awaitable_operators;
    const std::string hash = co_await reachable(a, b, "vesk.ota.server");
    auto pair = co_await linked(a, b, hash, "vesk.ota.server");
    if (!pair) co_return;
    const Bytes image = pattern(size);
    auto [sent, received] = co_await (send_all(a, pair->outbound, image, chunk) &&
                                      read_all(b, pair->inbound.link_id, image.size(), 0ms, pace));
    EXPECT_TRUE(sent) << sent.error().message();
    EXPECT_FALSE(received.ended) << received.ended->message();
    EXPECT_TRUE(received.data == image) << received.data.size() << " of " << image.size();
    auto delivered = co_await a->await_link_delivered(pair->outbound, 60s);
    EXPECT_TRUE(delivered) << delivered.error().message();
    EXPECT_EQ(b->links_overrun(), 0u);
}

// A small board's reader: little kernel buffer and a small link channel, so its pace reaches
// the sender's socket at once and the sender sees a closed window for seconds at a time.
ReticulumLimits small_board() {
    ReticulumLimits limits;
    limits.link_channel_bytes = 4096;
    limits.tcp_receive_buffer = 32 * 1024;
    return limits;
}

// A sender that ends a connection after 8 s without acknowledgements, so that a closed window
// mistaken for a silent peer shows within the test, while a loaded machine's pauses stay
// shorter than the kernel's renewed timeout.
ReticulumLimits quick_to_end() {
    ReticulumLimits limits;
    limits.tcp_ack_timeout = 8s;
    return limits;
}

// A network of the test's own whose loopback carries Ethernet-sized segments, as a small
// board's path does: loopback's 64 KiB ones would leave a small receive buffer's window shut
// until a whole one was read, seconds apart at a slow pace. Made before the fixture's threads,
// which live in it then.
struct EthernetLoopback {
    EthernetLoopback() {
        if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) {
            made = std::system("ip link set lo up mtu 1500 gso_max_size 1500 gro_max_size 1500") ==
                   0;
        }
    }
    bool made = false;
};

class SmallBoardReader : private EthernetLoopback, public TwoNodes {
protected:
    void SetUp() override {
        if (!made) GTEST_SKIP() << "needs root to make a network namespace";
        TwoNodes::SetUp();
    }
    ReticulumLimits a_limits() const override { return quick_to_end(); }
    ReticulumLimits b_limits() const override { return small_board(); }
};

// Firmware readers taking the service's 480-byte chunks at 10 KB/s and at 1 KB/s, their window
// closed for longer than the sender's limit for a silent peer: every byte, direct and through
// a hub that carries nothing else (the hub holds its upstream for them).
asio::awaitable<void> paced_reader_gets_all(std::shared_ptr<ReticulumTransport> a,
                                            std::shared_ptr<ReticulumTransport> b) {
    constexpr std::size_t chunk = 480;
    co_await slow_reader_gets_all(a, b, 200'000, Pace{0ms, 10'000}, chunk);
    co_await slow_reader_gets_all(a, b, 80'000, Pace{0ms, 1'000}, chunk);
}

TEST_F(SmallBoardReader, PacedReaderGetsEveryByte) {
    run_on(runtime, paced_reader_gets_all(a, b), 240s);
}

// Nothing comes back from b while its reader takes 100 kB/s of a 3.5 MB upload: a's keep-alive
// requests wait unread behind the data b holds, yet neither side judges the link stale.
TEST_F(TwoNodes, SlowReaderWithNothingComingBackKeepsItsLink) {
    run_on(runtime, slow_reader_gets_all(a, b, 3'500'000, Pace{0ms, 100'000}), 240s);
}

// Through the hub the unread link's flood and the steady link share the hub's connection to b:
// the hub gives up only what made no room itself.
TEST_F(ThroughHub, SteadyReaderBesideAGivenUpLinkGetsEveryByte) {
    run_on(runtime, steady_reader_beside_given_up(a, b), 180s);
}

// Through the hub over Ethernet-sized loopback segments.
class EthernetThroughHub : private EthernetLoopback, public ThroughHub {
protected:
    void SetUp() override {
        if (!made) GTEST_SKIP() << "needs root to make a network namespace";
        ThroughHub::SetUp();
    }
};

class SmallBoardThroughHub : public EthernetThroughHub {
protected:
    ReticulumLimits hub_limits() const override { return quick_to_end(); }
    ReticulumLimits a_limits() const override { return quick_to_end(); }
    ReticulumLimits b_limits() const override { return small_board(); }
};

TEST_F(SmallBoardThroughHub, PacedReaderGetsEveryByte) {
    run_on(runtime, paced_reader_gets_all(a, b), 240s);
    EXPECT_EQ(hub->next_hop_drops(), 0u) << "a hub that carries nothing else loses nothing";
}

// The sender closes its link as soon as the last block is queued, while its queue and the hub's
// still hold most of it for a small board reading at 20 KB/s: the close follows the data, so
// the reader gets every byte, and then the end.
asio::awaitable<void> close_follows_data(std::shared_ptr<ReticulumTransport> a,
                                         std::shared_ptr<ReticulumTransport> b) {
    using namespace asio::experimental::awaitable_operators;
    const std::string hash = co_await reachable(a, b, "vesk.ota.server");
    auto pair = co_await linked(a, b, hash, "vesk.ota.server");
    if (!pair) co_return;
    const Bytes image = pattern(300'000);
    auto send_and_close = [](std::shared_ptr<ReticulumTransport> from, std::string link_id,
                             const Bytes& data) -> asio::awaitable<Result<void, TransportError>> {
        auto sent = co_await send_all(from, link_id, data, 480);
        (void)co_await from->close_link(link_id);
        co_return sent;
    };
    auto [sent, received] =
        co_await (send_and_close(a, pair->outbound, image) &&
                  read_all(b, pair->inbound.link_id, image.size(), 0ms, Pace{0ms, 20'000}));
    EXPECT_TRUE(sent) << sent.error().message();
    EXPECT_FALSE(received.ended) << received.data.size() << " of " << image.size()
                                 << " bytes, then: " << received.ended->message();
    EXPECT_TRUE(received.data == image);
    auto end = co_await within(b->link_receive(pair->inbound.link_id));
    EXPECT_TRUE(end && !*end) << "the close arrives after the data";
}

TEST_F(SmallBoardThroughHub, ALinksCloseFollowsItsData) {
    run_on(runtime, close_follows_data(a, b), 120s);
}

// A hub whose queue for b is small beside one read of its upstream: each read it passes on
// leaves that queue over its bound by up to a read, which a reader at 10 KB/s drains in longer
// than the pause. It drains all the while, so it keeps its link and gets every byte.
class SmallQueueHub : public EthernetThroughHub {
protected:
    ReticulumLimits hub_limits() const override {
        ReticulumLimits limits = quick_to_end();
        limits.tcp_max_queued_bytes = 128 * 1024;
        return limits;
    }
    ReticulumLimits a_limits() const override { return quick_to_end(); }
    ReticulumLimits b_limits() const override { return small_board(); }
};

TEST_F(SmallQueueHub, AReaderThatDrainsTheOvershootSlowlyKeepsItsLink) {
    run_on(runtime, slow_reader_gets_all(a, b, 300'000, Pace{0ms, 10'000}, 480), 180s);
    EXPECT_EQ(hub->next_hop_drops(), 0u);
    EXPECT_FALSE(logs.contains("made no room"));
}

// A source with one connection to a hub and a link to each of two sinks behind it: a prompt
// one, and one whose reader is slow or stalled. The prompt sink gets its whole stream and its
// link stays up; what the hub could not pass on to the slow one is counted.
// Through the hub as above (a the source, b the prompt sink), and c the slow sink.
class HubWithTwoSinks : public ThroughHub {
protected:
    void SetUp() override {
        ThroughHub::SetUp();
        auto port = hub->tcp_server_port();
        ASSERT_TRUE(port);
        c = run_on(runtime, ReticulumTransport::create(
                                config_in(dir_c.path(), {"127.0.0.1:" + std::to_string(*port)},
                                          std::nullopt),
                                runtime.executor()));
    }
    void TearDown() override {
        c.reset();
        ThroughHub::TearDown();
    }

    TempDir dir_c;
    std::shared_ptr<ReticulumTransport> c;
};

// Reads a link until it ends into `into`, waiting after each block as long as `pause` says for
// its size until `hurry` is set; sets `done` once the link ended.
asio::awaitable<void> read_until_end(std::shared_ptr<ReticulumTransport> at, std::string link_id,
                                     std::function<std::chrono::microseconds(std::size_t)> pause,
                                     std::shared_ptr<std::atomic<bool>> done,
                                     std::shared_ptr<std::atomic<bool>> hurry,
                                     std::shared_ptr<Bytes> into) {
    for (;;) {
        auto block = co_await at->link_receive(link_id);
        if (!block) break;
        into->insert(into->end(), block->begin(), block->end());
        if (!*hurry) co_await core::sleep_for(pause(block->size()));
    }
    *done = true;
}

asio::awaitable<void> slow_sink_holds_up_no_other(std::shared_ptr<ReticulumTransport> hub,
                                                  std::shared_ptr<ReticulumTransport> source,
                                                  std::shared_ptr<ReticulumTransport> prompt,
                                                  std::shared_ptr<ReticulumTransport> slow) {
    using namespace asio::experimental::awaitable_operators;
    const std::string prompt_hash = co_await reachable(source, prompt, "vesk.gateway.internet");
    const std::string slow_hash = co_await reachable(source, slow, "vesk.ota.server");
    const Bytes stream = pattern(3'000'000);
    // Far more than the buffers and queues between the hub and the slow sink hold.
    const auto flood = std::make_shared<const Bytes>(pattern(24'000'000));
    auto executor = co_await asio::this_coro::executor;
    struct Case {
        std::string name;
        std::chrono::milliseconds interval;  // of the slow sink's reader; 0: it never reads
    };
    for (const Case& sink : {Case{"slow", 20ms}, Case{"stalled", 0ms}}) {
        auto to_prompt = co_await linked(source, prompt, prompt_hash, "vesk.gateway.internet");
        auto to_slow = co_await linked(source, slow, slow_hash, "vesk.ota.server");
        if (!to_prompt || !to_slow) co_return;
        const auto dropped_before = hub->next_hop_drops();
        const auto overrun_before = slow->links_overrun();
        auto slow_done = std::make_shared<std::atomic<bool>>(sink.interval == 0ms);
        // Once the source closed, the slow reader takes the rest at once: a loaded machine
        // would need minutes to drain a full channel at its pace.
        auto hurry = std::make_shared<std::atomic<bool>>(false);
        auto got = std::make_shared<Bytes>();  // what the slow sink read, written before `done`
        if (sink.interval > 0ms) {
            // Ends with the link: what the hub dropped never arrives.
            const auto interval = std::chrono::microseconds(sink.interval);
            core::spawn(executor, "slow sink reader",
                        read_until_end(
                            slow, to_slow->inbound.link_id,
                            [interval](std::size_t) { return interval; }, slow_done, hurry, got));
        }
        auto [streamed, received, flooded] =
            co_await (send_all(source, to_prompt->outbound, stream) &&
                      core::with_timeout(
                          60s, read_all(prompt, to_prompt->inbound.link_id, stream.size(), 0ms)) &&
                      send_all(source, to_slow->outbound, *flood));
        (void)flooded;  // the slow sink's link may end
        EXPECT_TRUE(streamed) << sink.name << ": " << streamed.error().message();
        EXPECT_TRUE(received) << sink.name << ": the prompt sink was held up";
        if (received) {
            EXPECT_FALSE(received->ended) << sink.name << ": " << received->ended->message();
            EXPECT_TRUE(received->data == stream)
                << sink.name << ": " << received->data.size() << " of " << stream.size();
        }
        // A link that fell says so at once; one whose keep-alive is still on its way on a loaded
        // machine is given the time it takes.
        auto up = co_await source->await_link_established(to_prompt->outbound, 20s);
        EXPECT_TRUE(up) << sink.name << ": the prompt sink's link stands: " << up.error().message();
        // A slow sink is given up only while the upstream also brings the prompt sink's
        // packets; once it brings the slow sink's alone, the hub holds it for that sink, and a
        // stalled sink then closes the link itself for its overrun. So only the stalled one
        // always loses something, counted at the hub or at the sink.
        if (sink.interval == 0ms) {
            auto loss_counted = [hub, slow, dropped_before, overrun_before] {
                return hub->next_hop_drops() > dropped_before ||
                       slow->links_overrun() > overrun_before;
            };
            const bool counted = co_await eventually(loss_counted);
            EXPECT_TRUE(counted) << sink.name << ": the slow sink's loss is counted";
        }
        *hurry = true;
        (void)co_await source->close_link(to_prompt->outbound);
        (void)co_await source->close_link(to_slow->outbound);
        auto slow_reader_ended = [slow_done] { return slow_done->load(); };
        const bool ended = co_await eventually(slow_reader_ended);
        EXPECT_TRUE(ended) << sink.name << ": the slow reader saw its link end";
        // Whole or ended: what it read is the flood's start, with no hole in it.
        if (ended) {
            EXPECT_TRUE(got->size() <= flood->size() &&
                        std::equal(got->begin(), got->end(), flood->begin()))
                << sink.name << ": " << got->size() << " bytes, not the flood's first ones";
        }
    }
}

TEST_F(HubWithTwoSinks, ASlowOrStalledSinkHoldsUpNoOtherBehindTheSameUpstream) {
    run_on(runtime, slow_sink_holds_up_no_other(hub, a, b, c), 240s);
}

// The source's idle link to the prompt sink shares its one connection to the hub with a flood
// for a sink that drains steadily, so is never given up: the hub's reader of that connection
// stays held, and what the source sends on either link, its keep-alives too, waits behind the
// flood. Neither link falls for that (their ends judge a link stale after 10 s without hearing
// and close it 5 s later), and the idle link carries data once the flood is done.
asio::awaitable<void> links_behind_a_held_upstream_stand(std::shared_ptr<ReticulumTransport> source,
                                                         std::shared_ptr<ReticulumTransport> prompt,
                                                         std::shared_ptr<ReticulumTransport> slow) {
    using namespace asio::experimental::awaitable_operators;
    const std::string prompt_hash = co_await reachable(source, prompt, "vesk.gateway.internet");
    const std::string slow_hash = co_await reachable(source, slow, "vesk.ota.server");
    auto to_prompt = co_await linked(source, prompt, prompt_hash, "vesk.gateway.internet");
    auto to_slow = co_await linked(source, slow, slow_hash, "vesk.ota.server");
    if (!to_prompt || !to_slow) co_return;
    const auto flood = std::make_shared<const Bytes>(pattern(24'000'000));
    auto executor = co_await asio::this_coro::executor;
    auto slow_done = std::make_shared<std::atomic<bool>>(false);
    auto hurry = std::make_shared<std::atomic<bool>>(false);
    auto got = std::make_shared<Bytes>();
    // The sink takes the flood's first megabytes at once, so the buffers on its way grow to
    // carry that pace, then 20 kB/s.
    constexpr std::size_t at_once = 8'000'000;
    constexpr std::size_t bytes_per_second = 20'000;
    auto taken = std::make_shared<std::atomic<std::size_t>>(0);
    auto pace = [taken](std::size_t size) {
        const std::size_t before = taken->fetch_add(size);
        if (before < at_once) return std::chrono::microseconds(0);
        return std::chrono::microseconds(size * 1'000'000 / bytes_per_second);
    };
    core::spawn(executor, "slow sink reader",
                read_until_end(slow, to_slow->inbound.link_id, pace, slow_done, hurry, got));
    auto flood_result = std::make_shared<std::optional<Result<void, TransportError>>>();
    auto send_flood = [](std::shared_ptr<ReticulumTransport> from, std::string link_id,
                         std::shared_ptr<const Bytes> data,
                         std::shared_ptr<std::optional<Result<void, TransportError>>> result)
        -> asio::awaitable<void> { *result = co_await send_all(from, link_id, *data); };
    core::spawn(executor, "flood", send_flood(source, to_slow->outbound, flood, flood_result));

    // 30 s at least at the sink's pace, twice what the ends allow without hearing: the flood
    // fills what lies between the hub and the sink within the first seconds.
    auto paced_long = [taken] { return *taken >= at_once + 30 * bytes_per_second; };
    const bool paced = co_await eventually(paced_long, 240'000ms);
    EXPECT_TRUE(paced) << "the slow sink read " << taken->load() << " bytes";

    EXPECT_FALSE(flood_result->has_value() && !**flood_result)
        << "the slow sink's link stands: " << (**flood_result).error().message();
    auto up = co_await source->await_link_established(to_prompt->outbound, 20s);
    EXPECT_TRUE(up) << "the idle link stands: " << up.error().message();

    *hurry = true;
    (void)co_await source->close_link(to_slow->outbound);
    auto slow_reader_ended = [slow_done] { return slow_done->load(); };
    EXPECT_TRUE(co_await eventually(slow_reader_ended, 120'000ms)) << "the flood ended";
    EXPECT_TRUE(got->size() <= flood->size() &&
                std::equal(got->begin(), got->end(), flood->begin()))
        << got->size() << " bytes, not the flood's first ones";
    const Bytes message = pattern(20'000);
    auto [sent, received] = co_await (
        send_all(source, to_prompt->outbound, message) &&
        core::with_timeout(60s, read_all(prompt, to_prompt->inbound.link_id, message.size(), 0ms)));
    EXPECT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(received && received->data == message) << "the idle link carries data";
    (void)co_await source->close_link(to_prompt->outbound);
}

TEST_F(HubWithTwoSinks, LinksWaitingBehindAHeldUpstreamOutliveTheirEndsStaleTime) {
    run_on(runtime, links_behind_a_held_upstream_stand(a, b, c), 400s);
}

// Two clients of one hub, a and c, each with a link to a service on b: b's service reads a's
// link at 10 kB/s, c's at once. Both links arrive on b's one connection from the hub, so a full
// channel of a's would hold c's stream to its own pace if b waited for it; instead c's stream
// arrives whole and promptly, and a's link ends, if it ends, with a clean prefix.
asio::awaitable<void> slow_service_holds_up_no_other_client(std::shared_ptr<ReticulumTransport> a,
                                                            std::shared_ptr<ReticulumTransport> c,
                                                            std::shared_ptr<ReticulumTransport> b) {
    using namespace asio::experimental::awaitable_operators;
    const std::string slow_hash = co_await reachable(a, b, "vesk.ota.server");
    const std::string prompt_hash = co_await reachable(c, b, "vesk.gateway.internet");
    auto slow = co_await linked(a, b, slow_hash, "vesk.ota.server");
    auto prompt = co_await linked(c, b, prompt_hash, "vesk.gateway.internet");
    if (!slow || !prompt) co_return;
    const auto flood = std::make_shared<const Bytes>(pattern(8'000'000));
    const Bytes stream = pattern(2'000'000);
    auto got = std::make_shared<Bytes>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto hurry = std::make_shared<std::atomic<bool>>(false);
    // About 10 kB/s, far slower than the other client's stream.
    auto at_10_kb_per_s = [](std::size_t bytes) { return std::chrono::microseconds(bytes * 100); };
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "slow service",
                read_until_end(b, slow->inbound.link_id, at_10_kb_per_s, done, hurry, got));
    auto [flooded, streamed, received] = co_await (
        send_all(a, slow->outbound, *flood) && send_all(c, prompt->outbound, stream) &&
        core::with_timeout(60s, read_all(b, prompt->inbound.link_id, stream.size(), 0ms)));
    (void)flooded;  // the slow link may end
    EXPECT_TRUE(streamed) << streamed.error().message();
    EXPECT_TRUE(received) << "the prompt client was held up by the slow service";
    if (received) {
        EXPECT_FALSE(received->ended) << received->ended->message();
        EXPECT_TRUE(received->data == stream) << received->data.size() << " of " << stream.size();
    }
    *hurry = true;
    (void)co_await a->close_link(slow->outbound);
    (void)co_await c->close_link(prompt->outbound);
    auto reader_ended = [done] { return done->load(); };
    const bool ended = co_await eventually(reader_ended);
    EXPECT_TRUE(ended) << "the slow service saw its link end";
    if (ended) {
        EXPECT_TRUE(got->size() <= flood->size() &&
                    std::equal(got->begin(), got->end(), flood->begin()))
            << got->size() << " bytes, not the flood's first ones";
    }
}

TEST_F(HubWithTwoSinks, ASlowServiceHoldsUpNoOtherClientOfTheSameHub) {
    run_on(runtime, slow_service_holds_up_no_other_client(a, c, b), 180s);
}

// A peer can open and drop links at will: their close lines are limited, and the next line
// after the interval tells how many were held back.
asio::awaitable<void> close_lines_are_limited(std::shared_ptr<ReticulumTransport> a,
                                              std::shared_ptr<ReticulumTransport> b,
                                              LogCapture& logs) {
    const std::string hash = co_await reachable(a, b, "vesk.ota.server");
    auto closed_lines = [&logs] {
        const auto lines = logs.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("Reticulum: Closed link") != std::string::npos;
        });
    };
    constexpr int links = 40;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < links; ++i) {
        auto opened = co_await a->open_link(hash);
        if (!opened) {
            ADD_FAILURE() << opened.error().message();
            co_return;
        }
        (void)co_await a->close_link(opened->link_id);
    }
    if (std::chrono::steady_clock::now() - started < 10s) {
        EXPECT_EQ(closed_lines(), 10) << "one interval's lines";
    }
    EXPECT_LE(closed_lines(), 20);
    // Once the interval has passed, the next close is told, with what was held back.
    bool told = false;
    for (int attempt = 0; attempt < 60 && !told; ++attempt) {
        co_await core::sleep_for(500ms);
        auto opened = co_await a->open_link(hash);
        if (!opened) co_return;
        (void)co_await a->close_link(opened->link_id);
        told = logs.contains("closed link line(s) held back");
    }
    EXPECT_TRUE(told);
}

TEST_F(TwoNodes, LinkCloseLinesAreLimited) { run_on(runtime, close_lines_are_limited(a, b, logs)); }

// Two services open links to one destination: each gets its own, and closing one leaves the
// other working.
asio::awaitable<void> separate_openers(std::shared_ptr<ReticulumTransport> a,
                                       std::shared_ptr<ReticulumTransport> b) {
    const std::string hash = co_await reachable(a, b, "vesk.ota.server");
    auto claim = co_await within(b->accept_link("vesk.ota.server"), 1ms);
    EXPECT_FALSE(claim);
    auto one = co_await a->open_link(hash);
    auto two = co_await a->open_link(hash);
    if (!one || !two) {
        ADD_FAILURE() << "open_link failed";
        co_return;
    }
    EXPECT_NE(one->link_id, two->link_id);
    std::set<std::string> accepted;
    for (int i = 0; i < 2; ++i) {
        auto link = co_await within(b->accept_link("vesk.ota.server"));
        if (!link || !*link) {
            ADD_FAILURE() << "only " << i << " inbound link(s)";
            co_return;
        }
        accepted.insert((*link)->link_id);
    }
    EXPECT_TRUE(accepted.contains(one->link_id) && accepted.contains(two->link_id));
    for (const auto* opened : {&*one, &*two}) {
        auto up = co_await a->await_link_established(opened->link_id, 20s);
        EXPECT_TRUE(up) << up.error().message();
    }
    auto closed = co_await a->close_link(one->link_id);
    EXPECT_TRUE(closed);
    // Closed or already forgotten at b, depending on when the close arrived: over either way.
    auto ended = co_await within(b->link_receive(one->link_id));
    EXPECT_TRUE(ended && !*ended);

    auto sent = co_await a->link_send(two->link_id, bytes_of("still mine"));
    EXPECT_TRUE(sent) << sent.error().message();
    auto got = co_await within(b->link_receive(two->link_id));
    EXPECT_TRUE(got && *got && **got == bytes_of("still mine"));
    auto reply = co_await b->link_send(two->link_id, bytes_of("to you"));
    EXPECT_TRUE(reply);
    auto back = co_await within(a->link_receive(two->link_id));
    EXPECT_TRUE(back && *back && **back == bytes_of("to you"));
    auto late = co_await a->link_send(one->link_id, bytes_of("gone"));
    EXPECT_FALSE(late) << "a closed link's data never turns up on another";
}

TEST_F(TwoNodes, TwoOpenersOfOneDestinationEachHaveTheirOwnLink) {
    run_on(runtime, separate_openers(a, b));
}

// b claims type 9 and never reads it; a sends more type-9 packets than its route holds, then
// ten of another type: those reach b's default reader, and the surplus of 9 is counted.
asio::awaitable<void> unread_route(std::shared_ptr<ReticulumTransport> a,
                                   std::shared_ptr<ReticulumTransport> b, LogCapture& logs) {
    const std::string hash = co_await reachable(a, b, "vesk.node.state");
    PacketFilter resources;
    resources.message_types.push_back(9);
    auto claimed = co_await within(b->receive_packet(resources), 1ms);
    EXPECT_FALSE(claimed);
    for (int i = 0; i < 1100; ++i) {
        auto sent = co_await a->send_packet(hash, envelope(9));
        EXPECT_TRUE(sent);
    }
    for (std::uint8_t i = 0; i < 10; ++i) {
        Bytes state = envelope(2);
        state.push_back(i);
        auto sent = co_await a->send_packet(hash, state);
        EXPECT_TRUE(sent);
    }
    std::vector<std::uint8_t> order;
    for (int i = 0; i < 10; ++i) {
        auto packet = co_await within(b->receive_packet());
        if (!packet || !*packet) break;
        order.push_back((*packet)->data.back());
    }
    EXPECT_EQ(order, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // At most what the route could not hold; fewer if the stack's events lagged meanwhile.
    auto counted = [b] { return b->packets_dropped(9) > 0; };
    const bool some_counted = co_await eventually(counted);
    EXPECT_TRUE(some_counted);
    EXPECT_LE(b->packets_dropped(9), 1100u - 1024u);
    EXPECT_EQ(b->packets_dropped(std::nullopt), 0u);
    const auto messages = logs.messages();
    const auto lines = std::count_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.starts_with("Reticulum: Packet route 9 is full: dropped");
    });
    EXPECT_EQ(lines, 1) << "one line per interval, not one per packet";
}

TEST_F(TwoNodes, UnreadPacketRouteHoldsUpNoOtherRoute) {
    run_on(runtime, unread_route(a, b, logs), 180s);
}

asio::awaitable<void> unread_links(std::shared_ptr<ReticulumTransport> a,
                                   std::shared_ptr<ReticulumTransport> b, LogCapture& logs) {
    const std::string state = co_await reachable(a, b, "vesk.node.state");
    const std::string ota = co_await reachable(a, b, "vesk.ota.server");
    const std::string gateway = co_await reachable(a, b, "vesk.gateway.internet");

    // Nobody accepts links to "vesk.node.state": b refuses them at once, and the opener learns.
    for (int i = 0; i < 3; ++i) {
        auto opened = co_await a->open_link(state);
        if (!opened) {
            ADD_FAILURE() << opened.error().message();
            co_return;
        }
        auto ended = co_await within(a->link_receive(opened->link_id));
        EXPECT_TRUE(ended && !*ended &&
                    ended->error().kind() == TransportError::Kind::ChannelClosed);
        auto closed = co_await a->close_link(opened->link_id);
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(logs.contains("no service accepts links there"));

    // A firmware link that its service never reads, flooded past its channel...
    auto first = co_await linked(a, b, ota, "vesk.ota.server");
    if (!first) co_return;
    for (int i = 0; i < 300; ++i) {
        auto sent = co_await a->link_send(first->outbound, Bytes(400, 1));
        EXPECT_TRUE(sent);
    }
    // ...holds up no other link: the next one is accepted and carries data.
    auto second = co_await linked(a, b, gateway, "vesk.gateway.internet");
    if (!second) co_return;
    auto sent = co_await a->link_send(second->outbound, bytes_of("still served"));
    EXPECT_TRUE(sent);
    auto got = co_await within(b->link_receive(second->inbound.link_id));
    EXPECT_TRUE(got && *got && **got == bytes_of("still served"));
}

TEST_F(TwoNodes, LinksNoServiceReadsHoldUpNoOtherLink) {
    run_on(runtime, unread_links(a, b, logs));
}

asio::awaitable<void> refused_announce(std::shared_ptr<ReticulumTransport> a,
                                       std::shared_ptr<ReticulumTransport> b, fs::path dir_c) {
    const std::string hash = co_await reachable(a, b, "vesk.node.state", bytes_of("v1"));
    auto large = co_await b->announce("vesk.node.state", Bytes(400, 'x'));
    EXPECT_FALSE(large) << "too large for one packet";
    // c comes later and never hears the announce: it learns the destination from b's path
    // response, which carries the app data of the last accepted announce.
    std::vector<std::string> servers{"127.0.0.1:" + std::to_string(*b->tcp_server_port())};
    auto executor = co_await asio::this_coro::executor;
    auto config = config_in(dir_c, std::move(servers), std::nullopt);
    auto c = co_await ReticulumTransport::create(std::move(config), executor);
    for (int i = 0; i < 100 && !c->knows_destination(hash); ++i) {
        auto asked = co_await c->request_path(hash);
        EXPECT_TRUE(asked);
        auto known = [c, hash] { return c->knows_destination(hash); };
        (void)co_await eventually(known, 100ms);
    }
    EXPECT_TRUE(c->knows_destination(hash)) << "no path response after a refused announce";
}

TEST_F(TwoNodes, RefusedAnnounceLeavesPathResponsesWorking) {
    TempDir dir_c;
    run_on(runtime, refused_announce(a, b, dir_c.path()));
}

}  // namespace
}  // namespace vesk::mesh
