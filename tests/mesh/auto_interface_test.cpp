/*
 * Tests the LAN discovery interface at three levels: the frame codec on plain byte arrays, the
 * peer table with times passed in, and nodes that use real IPv6 multicast. The node tests share
 * the LanPair fixture, which joins two network namespaces by a veth pair and skips the test where
 * namespaces are not available. A node is made inside a namespace, which binds it and joins the
 * multicast group, and is then spawned with a FakeTransport. Accepted frames surface there as
 * packets named after their sender, while peers, evictions and failures are read from the node and
 * the captured log.
 */
#include "mesh/auto_interface.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/background_runner.h"
#include "support/eventually.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "sys/unique_fd.h"

namespace vesk::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeTransport;
using testing::LogCapture;
using testing::NetNamespace;

constexpr auto patience = 5s;  // generous: only reached when something is broken

const std::string hash_a = "00112233445566778899aabbccddeeff";
const std::string hash_b = "ffeeddccbbaa99887766554433221100";
const std::string hash_x = "0123456789abcdef0123456789abcdef";
const std::string group = "vuzozav_azad";

// A malformed hash gives an identity of zeros, not an error, so a typing slip in a constant above
// would show up as a wrong sender.
LanIdentity identity(const std::string& hash) { return lan_identity_from_hash_text(hash); }

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The expected bytes are put together by hand, so the encoder is not checked against itself: 4
// bytes of magic, the group padded to 32, then 16 bytes of identity, which makes 4 + 32 + 16 = 52.
TEST(LanFrame, BeaconOfTheDefaultGroupIs52Bytes) {
    auto frame = encode_lan_frame(group, identity(hash_a), {});
    Bytes expected = text_bytes("MLAN");
    auto g = text_bytes(group);
    expected.insert(expected.end(), g.begin(), g.end());
    expected.resize(36, 0);  // 20 zero bytes after the 12-byte group id
    auto id = identity(hash_a);
    expected.insert(expected.end(), id.begin(), id.end());
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(frame.size(), lan_header_size);
}

TEST(LanFrame, GroupIdIsCutAt32Bytes) {
    const std::string long_group(40, 'g');
    auto frame = encode_lan_frame(long_group, identity(hash_a), text_bytes("p"));
    // The 40 letters are cut, not rejected. The payload still starts at byte 52, so one byte of it
    // makes 53.
    ASSERT_EQ(frame.size(), lan_header_size + 1);
    auto parsed = parse_lan_frame(frame);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->group, std::string(32, 'g'));  // so it never matches the 40-byte group
    EXPECT_EQ(parsed->payload, text_bytes("p"));
}

TEST(LanFrame, ParsesOnlyWellFormedDatagrams) {
    // Builds the frame without encode_lan_frame, so that group bytes which are no valid text go in
    // as they are. The group must not exceed 32 bytes, because the resize to 36 would cut it.
    auto valid = [](std::string_view group_bytes, std::size_t payload) {
        Bytes frame = text_bytes("MLAN");
        auto g = text_bytes(group_bytes);
        frame.insert(frame.end(), g.begin(), g.end());
        frame.resize(36, 0);
        auto id = identity(hash_x);
        frame.insert(frame.end(), id.begin(), id.end());
        frame.resize(frame.size() + payload, 0x5A);
        return frame;
    };
    struct Case {
        std::string_view name;
        Bytes datagram;
        std::optional<std::string> group;  // nullopt: not a frame
    };
    auto short_one = valid(group, 0);
    short_one.pop_back();
    auto other_magic = valid(group, 0);
    other_magic[0] = 'X';
    // The UTF-8 cases are invalid in different ways: C0 80 is a two-byte form of U+0000, ED A0 80
    // would be U+D800, and E2 82 lacks its third byte because a zero of padding follows. Padding
    // is stripped from the end of the group field, so a zero between two letters stays; that
    // string is given its length, 3, because the literal would otherwise stop at the zero.
    const Case cases[] = {
        {"51 bytes", short_one, std::nullopt},
        {"another magic", other_magic, std::nullopt},
        {"byte that never starts UTF-8", valid("g\xFF", 0), std::nullopt},
        {"overlong encoding", valid("\xC0\x80", 0), std::nullopt},
        {"surrogate", valid("\xED\xA0\x80", 0), std::nullopt},
        {"sequence cut by the padding", valid("\xE2\x82", 0), std::nullopt},
        {"multi-byte group", valid("gr\xC3\xBCppe", 0), "gr\xC3\xBCppe"},
        {"full 32 bytes without padding", valid(std::string(32, 'z'), 3), std::string(32, 'z')},
        {"zero bytes inside the group stay", valid(std::string("a\0b", 3), 0),
         std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_lan_frame(c.datagram);
        ASSERT_EQ(parsed.has_value(), c.group.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->group, *c.group);
        }
    }

    auto parsed = parse_lan_frame(valid(group, 8));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sender, hash_x);
    EXPECT_EQ(parsed->payload, Bytes(8, 0x5A));
}

TEST(LanFrame, IdentityFromHashText) {
    struct Case {
        std::string_view name;
        std::string text;
        std::string hex;  // the 16 bytes as hex
    };
    // The text is cut to 32 characters before it is checked, so trailing letters do no harm, while
    // the same letters within the 32 spoil the whole identity. "0102" gives the bytes 01 02 and
    // then 14 zeros, but "012" does not split into pairs and gives 16 zeros.
    const Case cases[] = {
        {"lower case", hash_a, hash_a},
        {"upper case", "00112233445566778899AABBCCDDEEFF", hash_a},
        {"characters after 32 are ignored", hash_a + "zz!", hash_a},
        {"short text fills the front", "0102", "0102" + std::string(28, '0')},
        {"odd length gives zeros", "012", std::string(32, '0')},
        {"non-hex gives zeros", "0011223344556677889900aabbccddzz", std::string(32, '0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::to_hex(lan_identity_from_hash_text(c.text)), c.hex);
    }
}

// Time is passed in, so two minutes go by without waiting. At 120 s the first peer has reached the
// limit, which already counts as expired; the other was last heard at 30 s, so its silence is 90 s
// and it stays.
TEST(PeerTable, EvictsPeersSilentForTheExpiryTime) {
    using Clock = PeerTable::Clock;
    PeerTable peers(16);
    const asio::ip::udp::endpoint address(asio::ip::make_address("fe80::1"), 4242);
    auto start = Clock::now();
    peers.upsert("old", address, start);
    peers.upsert("fresh", address, start);
    peers.upsert("fresh", address, start + 30s);  // heard again

    EXPECT_EQ(peers.evict_stale(start + 119s, 120s), 0u);
    EXPECT_EQ(peers.evict_stale(start + 120s, 120s), 1u);  // exactly 120 s of silence
    EXPECT_FALSE(peers.find("old"));
    ASSERT_TRUE(peers.find("fresh"));
    EXPECT_EQ(peers.find("fresh")->last_seen, start + 30s);
    EXPECT_EQ(peers.size(), 1u);
}

TEST(PeerTable, FullTableReplacesThePeerHeardLongestAgo) {
    using Clock = PeerTable::Clock;
    PeerTable peers(3);
    const asio::ip::udp::endpoint address(asio::ip::make_address("fe80::1"), 4242);
    auto start = Clock::now();
    // The times do not follow the order of insertion, so evicting the first peer inserted would
    // fail here. When "d" arrives the table holds a at 4 s, b at 1 s and c at 3 s, and b has to
    // make room.
    peers.upsert("a", address, start + 2s);
    peers.upsert("b", address, start + 1s);
    peers.upsert("c", address, start + 3s);
    peers.upsert("a", address, start + 4s);  // a refresh takes no room
    EXPECT_EQ(peers.size(), 3u);
    peers.upsert("d", address, start + 5s);
    EXPECT_EQ(peers.size(), 3u);
    EXPECT_FALSE(peers.find("b"));
    EXPECT_TRUE(peers.find("a") && peers.find("c") && peers.find("d"));
}

// Two namespaces joined by a veth pair: "va" in a, "vb" in b. Nothing here touches the host's
// network.
class LanPair : public ::testing::Test {
protected:
    // The order matters: the link must exist before its settings can be written, and address
    // detection must be off before the link comes up, because the kernel assigns the link-local
    // address then. A veth end has no carrier until its peer is up too, so the addresses are
    // awaited after both ends are up.
    void SetUp() override {
        a_ = NetNamespace::create();
        b_ = NetNamespace::create();
        if (!a_ || !b_) GTEST_SKIP() << "network namespaces are not available (needs root)";
        // No duplicate address detection, so link-local addresses are usable at once.
        ASSERT_TRUE(a_->sh("ip link set lo up && ip link add va type veth peer name vb netns " +
                           b_->path() + " && sysctl -qw net.ipv6.conf.va.accept_dad=0"));
        ASSERT_TRUE(
            b_->sh("ip link set lo up && sysctl -qw net.ipv6.conf.vb.accept_dad=0 && "
                   "ip link set vb up"));
        ASSERT_TRUE(a_->sh("ip link set va up"));
        ASSERT_TRUE(eventually([&] { return has_link_local(*a_, "va"); }));
        ASSERT_TRUE(eventually([&] { return has_link_local(*b_, "vb"); }));
        // Interface indexes belong to a namespace, so the lookup has to run inside the one that
        // holds the device.
        va_index_ = a_->run([] { return ::if_nametoindex("va"); });
        vb_index_ = b_->run([] { return ::if_nametoindex("vb"); });
    }

    static bool has_link_local(const NetNamespace& ns, const std::string& device) {
        return ns.sh("ip -6 addr show dev " + device + " scope link | grep -q inet6");
    }

    std::shared_ptr<AutoInterface> make(const NetNamespace& ns, const std::string& hash,
                                        AutoInterfaceOptions options, std::string group_id = group,
                                        std::uint16_t port = lan_default_port) {
        // Creation runs inside the namespace because a socket stays in the one it was opened in,
        // wherever the runner's tasks use it later.
        auto created = ns.run([&] {
            return AutoInterface::create(runner_.executor(), group_id, port, hash, options);
        });
        if (!created) throw std::runtime_error(created.error());
        return *created;
    }

    // Sends raw datagrams from namespace a to ff02::1 on the veth link, as another node would.
    void send_from_a(const std::vector<Bytes>& datagrams, std::uint16_t port = lan_default_port) {
        a_->run([&] {
            sys::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(port);
            ::inet_pton(AF_INET6, "ff02::1", &to.sin6_addr);
            // ff02::1 exists on each link, so the scope id has to say which one is meant. The
            // index is valid in namespace a, where this socket is opened.
            to.sin6_scope_id = va_index_;
            for (const auto& d : datagrams) {
                auto n = ::sendto(fd.get(), d.data(), d.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
                // A datagram that was not sent would look like one the receiver dropped, and a
                // test about dropping would pass for the wrong reason.
                if (n != static_cast<ssize_t>(d.size())) throw std::runtime_error("sendto");
            }
        });
    }

    // The next packet `transport` received that `wanted` accepts, skipping at most 500 others.
    template <typename F>
    std::optional<mesh::IncomingPacket> find_packet(FakeTransport& transport, F wanted) {
        // Beacons may keep arriving as long as the nodes run, so without a limit a lost packet
        // would keep this loop going for ever.
        for (int i = 0; i < 500; ++i) {
            auto packet = runner_.run(transport.receive_packet());
            if (!packet) return std::nullopt;
            if (wanted(*packet)) return *packet;
        }
        return std::nullopt;
    }

    // Takes whatever comes next, without a filter. Tests rely on that to show that nothing else
    // got through before the packet they expect.
    mesh::IncomingPacket next_packet(FakeTransport& transport) {
        auto packet = runner_.run(transport.receive_packet());
        if (!packet) throw std::runtime_error(packet.error().message());
        return *packet;
    }

    LogCapture log_;  // outlives the runner, whose tasks log
    std::optional<NetNamespace> a_;
    std::optional<NetNamespace> b_;
    unsigned va_index_ = 0;
    unsigned vb_index_ = 0;
    testing::BackgroundRunner runner_{patience};
};

AutoInterfaceOptions fast_beacons() {
    AutoInterfaceOptions options;
    options.beacon_interval = 20ms;
    return options;
}

AutoInterfaceOptions no_beacons() {
    AutoInterfaceOptions options;
    options.beacon_interval = 1h;
    return options;
}

TEST_F(LanPair, TwoNodesHearEachOthersBeaconsAndPackets) {
    auto node_a = make(*a_, hash_a, fast_beacons());
    auto node_b = make(*b_, hash_b, fast_beacons());
    EXPECT_EQ(node_a->joined_interfaces(), std::vector<unsigned>{va_index_});
    EXPECT_TRUE(log_.contains("AutoInterface: Joined ff02::1 on interface index " +
                              std::to_string(vb_index_) + " (port 4242)"));
    EXPECT_TRUE(log_.contains(
        "AutoInterface: Bound on :::4242  (group='vuzozav_azad', identity=00112233...)"));

    auto transport_a = std::make_shared<FakeTransport>(hash_a);
    auto transport_b = std::make_shared<FakeTransport>(hash_b);
    AutoInterface::spawn(node_a, transport_a, lan_default_port);
    AutoInterface::spawn(node_b, transport_b, lan_default_port);

    // Beacons are injected as empty packets. Each node also hears its own beacons over the
    // multicast loopback: none of those may come through.
    for (int i = 0; i < 5; ++i) {
        auto at_b = next_packet(*transport_b);
        EXPECT_EQ(at_b.source, "wifi:" + hash_a);
        EXPECT_TRUE(at_b.data.empty());
        auto at_a = next_packet(*transport_a);
        EXPECT_EQ(at_a.source, "wifi:" + hash_b);
    }

    auto sent = runner_.run(node_a->broadcast(text_bytes("hello mesh")));
    ASSERT_TRUE(sent) << sent.error().message();
    auto packet = find_packet(*transport_b, [](const auto& p) { return !p.data.empty(); });
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->data, text_bytes("hello mesh"));
    EXPECT_EQ(packet->source, "wifi:" + hash_a);

    auto peer = node_b->peer(hash_a);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->address.address().to_v6().is_link_local());
    // The address is as node b sees it: the scope is the index of b's own device, not that of the
    // sender's.
    EXPECT_EQ(peer->address.address().to_v6().scope_id(), vb_index_);
    EXPECT_EQ(node_b->peer_count(), 1u);
    EXPECT_TRUE(eventually([&] { return log_.contains("AutoInterface: 1 LAN peer(s) active"); }));
    EXPECT_TRUE(log_.contains("AutoInterface: Receiver task running on port 4242"));
}

TEST_F(LanPair, OnlyFramesOfItsGroupFromOtherNodesReachTheTransport) {
    auto node_b = make(*b_, hash_b, no_beacons());
    auto transport_b = std::make_shared<FakeTransport>(hash_b);
    AutoInterface::spawn(node_b, transport_b, lan_default_port);

    auto short_datagram = encode_lan_frame(group, identity(hash_x), {});
    short_datagram.pop_back();
    auto other_magic = encode_lan_frame(group, identity(hash_x), {});
    other_magic[3] = 'X';
    auto bad_utf8 = encode_lan_frame("\xFF", identity(hash_x), {});
    // Dropped ones first; over one link and one receive loop, order is kept, so the last
    // frame arriving first proves every earlier one was dropped.
    send_from_a({
        short_datagram,
        other_magic,
        bad_utf8,
        encode_lan_frame("another_group", identity(hash_x), text_bytes("nope")),
        encode_lan_frame(group, identity(hash_b), text_bytes("my own id")),
        encode_lan_frame(group, identity(hash_x), text_bytes("8 bytes!")),
    });
    auto packet = next_packet(*transport_b);
    EXPECT_EQ(packet.data, text_bytes("8 bytes!"));
    EXPECT_EQ(packet.source, "wifi:" + hash_x);
    EXPECT_TRUE(log_.contains("AutoInterface: Ignoring frame for group 'another_group'"));
    // The sender's link-local address with its scope, and the payload length.
    const auto frame_lines = log_.messages();
    EXPECT_TRUE(std::any_of(frame_lines.begin(), frame_lines.end(), [&](const std::string& m) {
        // The sender's port is picked by the kernel, so the line is matched in pieces around it.
        // "8 bytes!" is itself 8 characters long, which gives the length at the end.
        return m.rfind("AutoInterface: Frame from [fe80::", 0) == 0 &&
               m.find("%" + std::to_string(vb_index_) + "]:") != std::string::npos &&
               m.ends_with(" (8 bytes)");
    }));
    EXPECT_FALSE(node_b->peer(hash_b));
    EXPECT_EQ(node_b->peer_count(), 1u);
}

TEST_F(LanPair, NodesWithAGroupIdOver32BytesIgnoreEachOther) {
    const std::string long_group(40, 'q');
    auto node_b = make(*b_, hash_b, no_beacons(), long_group);
    // The group cut to 32 letters is compared with the full name of 40, so even a frame made with
    // the very same name is refused.
    EXPECT_FALSE(node_b->decode_frame(encode_lan_frame(long_group, identity(hash_x), {})));
    EXPECT_TRUE(
        log_.contains("AutoInterface: Ignoring frame for group '" + std::string(32, 'q') + "'"));
}

TEST_F(LanPair, SilentPeersExpireWhileBeaconingOnesStay) {
    AutoInterfaceOptions options = fast_beacons();
    // At 20 ms per beacon about seven fit into one expiry time, so a single late one does not make
    // a beaconing peer expire.
    options.peer_expiry = 150ms;
    auto node_b = make(*b_, hash_b, options);
    auto node_a = make(*a_, hash_a, fast_beacons());
    auto transport_a = std::make_shared<FakeTransport>(hash_a);
    auto transport_b = std::make_shared<FakeTransport>(hash_b, 1 << 16);
    AutoInterface::spawn(node_a, transport_a, lan_default_port);
    AutoInterface::spawn(node_b, transport_b, lan_default_port);

    send_from_a({encode_lan_frame(group, identity(hash_x), {})});  // heard once, then silent
    // Both senders have to be in the table at the same moment, which is possible until hash_x has
    // been silent for 150 ms.
    ASSERT_TRUE(eventually([&] { return node_b->peer_count() == 2; }));
    EXPECT_TRUE(eventually([&] { return log_.contains("AutoInterface: 2 LAN peer(s) active"); }));
    ASSERT_TRUE(
        eventually([&] { return log_.contains("AutoInterface: Evicted 1 stale peer(s)"); }));
    EXPECT_FALSE(node_b->peer(hash_x));
    // Several expiry times later the beaconing node is still there.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(node_b->peer(hash_a));
    EXPECT_EQ(node_b->peer_count(), 1u);
}

TEST_F(LanPair, WithoutAMulticastLinkBeaconsFailAndAreLogged) {
    auto lonely = NetNamespace::create();
    ASSERT_TRUE(lonely);
    ASSERT_TRUE(lonely->sh("ip link set lo up"));
    auto node = make(*lonely, hash_a, fast_beacons());
    EXPECT_TRUE(node->joined_interfaces().empty());
    EXPECT_TRUE(log_.contains(
        "AutoInterface: Could not join ff02::1 multicast — LAN discovery may be limited"));

    auto sent = runner_.run(node->broadcast({}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(),
              "Transport error: AutoInterface broadcast: Network is unreachable");
    // A caller of broadcast gets the error as a value; the beacon task has no caller to return it
    // to, so it logs the same text.
    AutoInterface::spawn(node, std::make_shared<FakeTransport>(hash_a), lan_default_port);
    EXPECT_TRUE(eventually([&] {
        return log_.contains(
            "AutoInterface: Beacon failed: Transport error: AutoInterface "
            "broadcast: Network is unreachable");
    }));
    // The search text leaves out the number, so a line with a count of 0 would fail this too.
    EXPECT_FALSE(log_.contains("LAN peer(s) active"));
}

}  // namespace
}  // namespace vesk::mesh
