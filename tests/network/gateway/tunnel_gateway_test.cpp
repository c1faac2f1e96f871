#include "network/gateway/tunnel_gateway.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/runtime.h"
#include "mesh/reticulum_transport.h"
#include "mesh/zmp.h"
#include "network/gateway/bandwidth_billing.h"
#include "network/gateway/internet_gateway.h"
#include "network/gateway/tunnel_udp.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/run_task.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using mesh::GatewayTunnelPayload;
using testing::FakeTransport;
using testing::LogCapture;
using testing::run_and_stop;

const std::string link_id = "0123456789abcdef0123456789abcdef";
const std::string client = "client-1";
const std::string node_id(32, 'e');
const std::string account(48, 'A');

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes frame(std::uint64_t stream_id, mesh::GatewayTunnelCommand command) {
    return GatewayTunnelPayload{stream_id, std::move(command)}.to_bytes();
}

// An IPv4 packet with a 20-byte header: protocol, destination, and (for UDP) the port and
// payload behind an 8-byte UDP header.
Bytes ip_packet(std::uint8_t protocol, asio::ip::address_v4 destination, std::uint16_t port,
                std::string_view payload) {
    Bytes packet(20, 0);
    packet[0] = 0x45;
    packet[9] = protocol;
    const auto to = destination.to_bytes();
    std::copy(to.begin(), to.end(), packet.begin() + 16);
    if (protocol == 17) {
        Bytes udp_header(8, 0);
        udp_header[2] = static_cast<std::uint8_t>(port >> 8);
        udp_header[3] = static_cast<std::uint8_t>(port);
        packet.insert(packet.end(), udp_header.begin(), udp_header.end());
    }
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// Polls `condition` every millisecond; false when `limit` ran out first.
asio::awaitable<bool> eventually(std::function<bool()> condition,
                                 std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await core::sleep_for(1ms);
    }
    co_return true;
}

bool admit_loopback(const asio::ip::address& address) { return address.is_loopback(); }

// One tunnel link served by handle_tunnel_client over a FakeTransport.
struct Session {
    explicit Session(TunnelOptions options = loopback_options())
        : transport(std::make_shared<FakeTransport>(node_id)),
          gateway(std::make_shared<TunnelGateway>(std::move(options))) {
        transport->push_link({link_id, client, "vesk.gateway.internet"});
    }

    static TunnelOptions loopback_options() {
        TunnelOptions options;
        options.address_allowed = admit_loopback;
        options.udp_timeout = 2s;
        return options;
    }

    void push(std::uint64_t stream_id, mesh::GatewayTunnelCommand command) {
        transport->push_link_data(link_id, frame(stream_id, std::move(command)));
    }

    // Every successful send that decodes as a tunnel frame, in order.
    std::vector<GatewayTunnelPayload> frames() const {
        std::vector<GatewayTunnelPayload> out;
        for (const auto& sent : transport->link_sends()) {
            if (sent.failed) continue;
            auto decoded = GatewayTunnelPayload::from_bytes(sent.data);
            if (decoded) out.push_back(std::move(*decoded));
        }
        return out;
    }

    template <typename Command>
    std::vector<Command> frames_of(std::uint64_t stream_id) const {
        std::vector<Command> out;
        for (auto& f : frames()) {
            if (f.stream_id != stream_id) continue;
            if (auto* command = std::get_if<Command>(&f.command)) out.push_back(*command);
        }
        return out;
    }

    template <typename Command>
    asio::awaitable<bool> wait_for(std::uint64_t stream_id, std::size_t count = 1) {
        auto seen = [this, stream_id, count] {
            return frames_of<Command>(stream_id).size() >= count;
        };
        auto done = co_await eventually(seen);
        co_return done;
    }

    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<TunnelGateway> gateway;
    std::atomic<bool> ended{false};
};

asio::awaitable<void> serve(Session& session, bool dev_mode = true, std::uint64_t rate = 10) {
    co_await handle_tunnel_client(link_id, client, node_id, account, session.transport, rate,
                                  dev_mode, session.gateway);
    session.ended = true;
}

asio::awaitable<void> start(Session& session, bool dev_mode = true, std::uint64_t rate = 10) {
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "serve", serve(session, dev_mode, rate));
}

// Ends the link and waits for the handler to return.
asio::awaitable<bool> finish(Session& session) {
    session.transport->end_link(link_id);
    auto ended = [&session] { return session.ended.load(); };
    auto done = co_await eventually(ended);
    co_return done;
}

asio::awaitable<std::optional<tcp::socket>> accept_one(tcp::acceptor& acceptor,
                                                       std::chrono::milliseconds limit = 5000ms) {
    auto accepting = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await core::with_timeout(limit, std::move(accepting));
    if (!outcome) co_return std::nullopt;
    auto [ec, socket] = std::move(*outcome);
    if (ec) co_return std::nullopt;
    co_return std::move(socket);
}

// Reads until the peer's end of file, or at most `limit`; the bytes read.
asio::awaitable<std::string> read_to_end(tcp::socket& socket,
                                         std::chrono::milliseconds limit = 5000ms) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s) co_return out;
        auto reading =
            socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto outcome = co_await core::with_timeout(left, std::move(reading));
        if (!outcome) co_return out;
        auto [ec, n] = *outcome;
        out.append(buffer, n);
        if (ec) co_return out;
    }
}

tcp::acceptor loopback_acceptor(const asio::any_io_executor& executor,
                                const char* address = "127.0.0.1") {
    return tcp::acceptor(executor, tcp::endpoint(ip(address), 0));
}

// --- Which destinations the gateway may reach ---------------------------------------------

TEST(TunnelAddressRule, AdmitsOnlyGloballyReachableAddresses) {
    struct Case {
        const char* address;
        bool is_public;
    };
    const Case cases[] = {
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"10.1.2.3", false},
        {"172.16.5.4", false},
        {"172.31.255.255", false},
        {"192.168.1.1", false},
        {"169.254.10.10", false},
        {"100.64.0.1", false},
        {"100.127.255.254", false},
        {"224.0.0.251", false},
        {"239.255.255.250", false},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"255.255.255.255", false},
        {"240.0.0.1", false},
        {"192.0.2.1", false},
        {"198.51.100.7", false},
        {"203.0.113.9", false},
        {"198.18.0.1", false},
        {"::1", false},
        {"::", false},
        {"fe80::1", false},
        {"fc00::1", false},
        {"fd12:3456::1", false},
        {"ff02::1", false},
        {"2001:db8::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::127.0.0.1", false},
        {"64:ff9b::a00:1", false},
        {"2002:c0a8:101::1", false},
        {"fec0::1", false},
        {"1.2.3.4", true},
        {"172.32.0.1", true},
        {"100.128.0.1", true},
        {"11.0.0.1", true},
        {"2a00:1450::1", true},
        {"::ffff:1.2.3.4", true},
        {"64:ff9b::102:304", true},
        {"2002:102:304::1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_public_address(ip(c.address)), c.is_public);
    }
}

TEST(TunnelAddressRule, RefusesTheNodesOwnAddresses) {
    const std::vector<asio::ip::address> own = {ip("1.2.3.4"), ip("2a00:1450::7")};
    EXPECT_FALSE(address_allowed(ip("1.2.3.4"), own));
    EXPECT_FALSE(address_allowed(ip("::ffff:1.2.3.4"), own));
    EXPECT_FALSE(address_allowed(ip("2a00:1450::7"), own));
    EXPECT_TRUE(address_allowed(ip("1.2.3.5"), own));
    EXPECT_FALSE(address_allowed(ip("10.0.0.1"), {}));
}

// Refused destinations, one stream each, against a listener that must see no connection.
asio::awaitable<void> connect_refused_hosts(Session& session, std::vector<std::string> hosts) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    const auto port = acceptor.local_endpoint().port();
    co_await start(session);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        session.push(i, mesh::TunnelConnect{hosts[i], port});
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(hosts[i]);
        auto answered = co_await session.wait_for<mesh::TunnelConnectFailed>(i);
        EXPECT_TRUE(answered);
        auto failed = session.frames_of<mesh::TunnelConnectFailed>(i);
        if (!failed.empty()) {
            EXPECT_EQ(failed[0].reason, "Destination address not allowed");
        }
        EXPECT_TRUE(session.frames_of<mesh::TunnelConnected>(i).empty());
    }
    auto accepted = co_await accept_one(acceptor, 50ms);
    EXPECT_FALSE(accepted.has_value()) << "a refused destination was connected to";
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

asio::awaitable<Result<ResolvedAddresses, std::string>> table_resolver(std::string host) {
    if (host == "localhost.test") co_return ResolvedAddresses{ip("127.0.0.1"), ip("::1")};
    if (host == "loopback.test") co_return ResolvedAddresses{ip("127.0.0.1")};
    if (host == "mixed.test") co_return ResolvedAddresses{ip("127.0.0.1"), ip("127.0.0.2")};
    if (host == "empty.test") co_return ResolvedAddresses{};
    if (host == "hangs.test") {
        // A name server that never answers: only cancelling the look-up ends it.
        co_await core::sleep_for(24h);
    }
    co_return unexpected(std::string("Name or service not known"));
}

TEST(TunnelStreams, RefusesDestinationsThatAreNotPublic) {
    // The strict default rule; names resolve from a table so that nothing leaves the host.
    TunnelOptions options;
    options.resolve_host = table_resolver;
    Session session(options);
    LogCapture logs;
    testing::run_task(connect_refused_hosts(
        session, {"127.0.0.1", "::1", "[::1]", "::ffff:127.0.0.1", "0.0.0.0", "10.0.0.1",
                  "192.168.1.1", "169.254.0.1", "100.64.0.1", "224.0.0.1", "fe80::1", "fd00::1",
                  "198.51.100.1", "203.0.113.1", "localhost.test"}));
    EXPECT_TRUE(logs.contains("[Gateway] TCP connect failed: stream=0 → 127.0.0.1:"));
}

TEST(TunnelStreams, RefusesANameWhenAnyOfItsAddressesIsRefused) {
    TunnelOptions options = Session::loopback_options();
    options.address_allowed = [](const asio::ip::address& a) { return a == ip("127.0.0.1"); };
    options.resolve_host = table_resolver;
    Session session(options);
    testing::run_task(connect_refused_hosts(session, {"mixed.test"}));
}

asio::awaitable<void> connect_and_fail(Session& session, std::string host, std::string reason) {
    std::uint16_t closed_port = 0;
    {
        auto executor = co_await asio::this_coro::executor;
        auto acceptor = loopback_acceptor(executor);
        closed_port = acceptor.local_endpoint().port();
    }
    co_await start(session);
    session.push(3, mesh::TunnelConnect{host, closed_port});
    auto answered = co_await session.wait_for<mesh::TunnelConnectFailed>(3);
    EXPECT_TRUE(answered);
    auto failed = session.frames_of<mesh::TunnelConnectFailed>(3);
    if (!failed.empty()) {
        EXPECT_EQ(failed[0].reason, reason);
    }
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

TEST(TunnelStreams, ReportsWhyAConnectionFailed) {
    struct Case {
        const char* name;
        std::string host;
        std::string reason;
    };
    const Case cases[] = {
        {"nothing listens", "127.0.0.1", "Connection refused"},
        {"name does not resolve", "nowhere.test", "Name or service not known"},
        {"no address", "empty.test", "could not resolve to any address"},
        {"look-up never answers", "hangs.test", "Connection timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelOptions options = Session::loopback_options();
        // The limit cuts the hanging look-up short; the other cases answer well within it.
        options.connect_timeout = c.host == "hangs.test" ? 100ms : 10s;
        options.resolve_host = table_resolver;
        Session session(options);
        testing::run_task(connect_and_fail(session, c.host, c.reason));
        EXPECT_EQ(session.gateway->lookups_in_flight(), 0u);
    }
}

// --- Relaying a stream over loopback --------------------------------------------------------

// Starts the handler, has the client open stream `id` to `acceptor`, and takes the gateway's
// connection there.
asio::awaitable<std::optional<tcp::socket>> start_with_stream(Session& session, std::uint64_t id,
                                                              tcp::acceptor& acceptor) {
    co_await start(session);
    session.push(id, mesh::TunnelConnect{"127.0.0.1", acceptor.local_endpoint().port()});
    auto peer = co_await accept_one(acceptor);
    EXPECT_TRUE(peer.has_value());
    co_return peer;
}

asio::awaitable<void> relay_from_peer(Session& session, std::string sent) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    auto peer = co_await start_with_stream(session, 9, acceptor);
    if (!peer) co_return;
    auto [ec, n] =
        co_await asio::async_write(*peer, asio::buffer(sent), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    peer->close();
    auto closed = co_await session.wait_for<mesh::TunnelClose>(9);
    EXPECT_TRUE(closed);
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

TEST(TunnelStreams, DataFramesFitTheLinkMdu) {
    struct Case {
        std::size_t mdu;
        std::size_t largest_body;
    };
    for (const Case c : {Case{120, 100}, Case{9000, 4096}}) {
        SCOPED_TRACE(c.mdu);
        Session session;
        session.transport->set_link_mdu(c.mdu);
        std::string sent(20000, '\0');
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
        testing::run_task(relay_from_peer(session, sent));
        std::string relayed;
        for (const auto& data : session.frames_of<mesh::TunnelData>(9)) {
            EXPECT_FALSE(data.data.empty());
            EXPECT_LE(data.data.size(), c.largest_body);
            relayed.append(data.data.begin(), data.data.end());
        }
        EXPECT_EQ(relayed, sent);
        for (const auto& s : session.transport->link_sends()) EXPECT_LE(s.data.size(), c.mdu);
    }
}

// How the client heard stream `id` end: "close", a ConnectFailed's reason after Connected, or
// "" while it has not ended.
std::string end_of(const std::vector<GatewayTunnelPayload>& frames, std::uint64_t id) {
    bool connected = false;
    for (const auto& f : frames) {
        if (f.stream_id != id) continue;
        if (std::holds_alternative<mesh::TunnelConnected>(f.command)) connected = true;
        if (std::holds_alternative<mesh::TunnelClose>(f.command)) return "close";
        auto* failed = std::get_if<mesh::TunnelConnectFailed>(&f.command);
        if (failed && connected) return failed->reason;
    }
    return "";
}

// The far end sends `reply`, then finishes or resets its connection.
asio::awaitable<void> peer_goes_away(Session& session, std::string reply, bool reset) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    auto peer = co_await start_with_stream(session, 4, acceptor);
    if (!peer) co_return;
    auto connected = co_await session.wait_for<mesh::TunnelConnected>(4);
    EXPECT_TRUE(connected);
    auto [ec, n] =
        co_await asio::async_write(*peer, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    if (!reply.empty()) {
        // The reset must come after the reply was read, or it throws the reply away.
        auto relayed = [&session, size = reply.size()] {
            std::size_t got = 0;
            for (const auto& data : session.frames_of<mesh::TunnelData>(4)) got += data.data.size();
            return got >= size;
        };
        EXPECT_TRUE(co_await eventually(relayed));
    }
    if (reset) peer->set_option(asio::socket_base::linger(true, 0));
    peer->close();
    auto ended = [&session] { return !end_of(session.frames(), 4).empty(); };
    EXPECT_TRUE(co_await eventually(ended));
    auto finished = co_await finish(session);
    EXPECT_TRUE(finished);
}

TEST(TunnelStreams, AFinishedFarEndEndsWithCloseAndACutOneWithConnectFailed) {
    struct Case {
        std::string_view name;
        std::size_t reply;
        bool reset;
        std::string end;
    };
    const Case cases[] = {
        {"orderly close", 0, false, "close"},
        {"orderly close after a reply", 30'000, false, "close"},
        {"reset", 0, true, "Connection reset by peer"},
        {"reset after a reply", 30'000, true, "Connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        LogCapture logs;
        testing::run_task(peer_goes_away(session, std::string(c.reply, 'r'), c.reset));
        const auto frames = session.frames();
        EXPECT_EQ(end_of(frames, 4), c.end);
        std::size_t ends = 0;
        for (const auto& f : frames) {
            if (f.stream_id != 4) continue;
            ends += std::holds_alternative<mesh::TunnelClose>(f.command) ||
                    std::holds_alternative<mesh::TunnelConnectFailed>(f.command);
        }
        EXPECT_EQ(ends, 1u) << "one end per stream";
        EXPECT_EQ(logs.contains("[Gateway] TCP read error stream=4: "), c.reset);
    }
}

asio::awaitable<void> request_and_reply(Session& session) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    co_await start(session);
    // Data sent before the connection is made waits in the stream's channel.
    session.push(2, mesh::TunnelConnect{"127.0.0.1", acceptor.local_endpoint().port()});
    session.push(2, mesh::TunnelData{text_bytes("GET / ")});
    session.push(2, mesh::TunnelData{text_bytes("HTTP/1.0")});
    session.push(2, mesh::TunnelClose{});
    auto peer = co_await accept_one(acceptor);
    EXPECT_TRUE(peer.has_value());
    if (!peer) co_return;
    auto request = co_await read_to_end(*peer);
    EXPECT_EQ(request, "GET / HTTP/1.0");
    // The reader still relays after the client's Close, up to the peer's end of file.
    const std::string reply = "HTTP/1.0 200 OK";
    auto [ec, n] =
        co_await asio::async_write(*peer, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    peer->shutdown(tcp::socket::shutdown_send);
    auto closed = co_await session.wait_for<mesh::TunnelClose>(2);
    EXPECT_TRUE(closed);
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

TEST(TunnelStreams, RelaysBothWaysAndHalfClosesOnClientClose) {
    Session session;
    testing::run_task(request_and_reply(session));
    std::string relayed;
    for (const auto& data : session.frames_of<mesh::TunnelData>(2)) {
        relayed.append(data.data.begin(), data.data.end());
    }
    EXPECT_EQ(relayed, "HTTP/1.0 200 OK");
    EXPECT_EQ(session.transport->link_sends().size(), session.frames().size());
    EXPECT_EQ(session.frames().size(), 3u);  // Connected, Data, Close
}

asio::awaitable<void> link_ends_under_open_stream(Session& session) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    auto peer = co_await start_with_stream(session, 6, acceptor);
    if (!peer) co_return;
    auto connected = co_await session.wait_for<mesh::TunnelConnected>(6);
    EXPECT_TRUE(connected);
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
    // A peer that never sends would otherwise hold the stream open for ever.
    const auto started = std::chrono::steady_clock::now();
    auto rest = co_await read_to_end(*peer, 3000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
    EXPECT_EQ(rest, "");
}

TEST(TunnelStreams, ClosesOpenStreamsWhenTheLinkEnds) {
    Session session;
    LogCapture logs;
    testing::run_task(link_ends_under_open_stream(session));
    EXPECT_TRUE(logs.contains("[Gateway] Client client-1 disconnected: Internal channel closed"));
    EXPECT_TRUE(logs.contains("[Gateway] Client client-1 session ended: 0 bytes total, uptime "));
}

// The far end sends a first reply that the link carries, then a second one whose Data frame the
// link refuses (`then` from that send on).
asio::awaitable<void> reply_lost_on_the_link(Session& session, bool refuse_everything_after) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    auto peer = co_await start_with_stream(session, 5, acceptor);
    if (!peer) co_return;
    const std::string first(100, 'a');
    auto [ec1, n1] =
        co_await asio::async_write(*peer, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec1);
    auto relayed = co_await session.wait_for<mesh::TunnelData>(5);
    EXPECT_TRUE(relayed);
    const auto full = mesh::TransportError::other("Link 1: no interface took the packet");
    if (refuse_everything_after) {
        session.transport->fail_always(FakeTransport::Call::LinkSend, full);
    } else {
        session.transport->fail_next(FakeTransport::Call::LinkSend, full);
    }
    const std::string second(100, 'b');
    auto [ec2, n2] = co_await asio::async_write(*peer, asio::buffer(second),
                                                asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec2);
    // The far end loses its connection: nothing it sends can reach the client any more.
    auto rest = co_await read_to_end(*peer, 20000ms);
    EXPECT_EQ(rest, "");
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

TEST(TunnelStreams, AReplyTheLinkRefusesEndsTheStreamAndIsNotBilled) {
    struct Case {
        std::string_view name;
        bool refuse_everything_after;
        std::string end;   // what the client hears of the stream's end
        bool link_closed;  // the client learns from the link's end instead
    };
    for (const Case& c : {Case{"the end gets through", false, "Data not sent to the client", false},
                         Case{"nothing gets through", true, "", true}}) {
        SCOPED_TRACE(c.name);
        Session session;
        LogCapture logs;
        testing::run_task(reply_lost_on_the_link(session, c.refuse_everything_after));
        auto data = session.frames_of<mesh::TunnelData>(5);
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0].data, Bytes(100, 'a'));
        EXPECT_EQ(end_of(session.frames(), 5), c.end);
        const auto closed = session.transport->closed_links();
        EXPECT_EQ(std::count(closed.begin(), closed.end(), link_id) > 0, c.link_closed);
        // Only the reply the link took is billed.
        EXPECT_TRUE(logs.contains("[Gateway] Client client-1 session ended: 100 bytes total"));
    }
}

asio::awaitable<void> reuse_an_open_id(Session& session) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    const auto port = acceptor.local_endpoint().port();
    co_await start(session);
    session.push(1, mesh::TunnelConnect{"127.0.0.1", port});
    auto old_peer = co_await accept_one(acceptor);
    EXPECT_TRUE(old_peer.has_value());
    if (!old_peer) co_return;
    session.push(1, mesh::TunnelConnect{"127.0.0.1", port});
    auto new_peer = co_await accept_one(acceptor);
    EXPECT_TRUE(new_peer.has_value());
    if (!new_peer) co_return;
    auto both = co_await session.wait_for<mesh::TunnelConnected>(1, 2);
    EXPECT_TRUE(both);
    // The replaced connection is closed at once, and what the client sends goes to the new one.
    auto old_rest = co_await read_to_end(*old_peer, 2000ms);
    EXPECT_EQ(old_rest, "");
    session.push(1, mesh::TunnelData{text_bytes("for the new one")});
    session.push(1, mesh::TunnelClose{});
    auto received = co_await read_to_end(*new_peer);
    EXPECT_EQ(received, "for the new one");
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

TEST(TunnelStreams, AReusedIdEndsTheEarlierStream) {
    Session session;
    testing::run_task(reuse_an_open_id(session));
}

asio::awaitable<void> open_beyond_the_cap(Session& session) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    const auto port = acceptor.local_endpoint().port();
    co_await start(session);
    session.push(1, mesh::TunnelConnect{"127.0.0.1", port});
    session.push(2, mesh::TunnelConnect{"127.0.0.1", port});
    session.push(3, mesh::TunnelConnect{"127.0.0.1", port});
    auto first = co_await accept_one(acceptor);
    auto second = co_await accept_one(acceptor);
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    auto refused = co_await session.wait_for<mesh::TunnelConnectFailed>(3);
    EXPECT_TRUE(refused);
    auto failed = session.frames_of<mesh::TunnelConnectFailed>(3);
    if (!failed.empty()) {
        EXPECT_EQ(failed[0].reason, "Too many open streams");
    }

    // Once a stream has ended both ways its slot is free again.
    session.push(1, mesh::TunnelClose{});
    auto rest = co_await read_to_end(*first);  // the client's Close reaches the peer as EOF
    EXPECT_EQ(rest, "");
    first->close();
    auto closed = co_await session.wait_for<mesh::TunnelClose>(1);
    EXPECT_TRUE(closed);
    bool connected = false;
    for (std::uint64_t id = 10; id < 100 && !connected; ++id) {
        session.push(id, mesh::TunnelConnect{"127.0.0.1", port});
        auto answer = [&session, id] {
            return !session.frames_of<mesh::TunnelConnected>(id).empty() ||
                   !session.frames_of<mesh::TunnelConnectFailed>(id).empty();
        };
        auto answered = co_await eventually(answer);
        EXPECT_TRUE(answered);
        connected = !session.frames_of<mesh::TunnelConnected>(id).empty();
        if (!connected) co_await core::sleep_for(5ms);  // the stream task is still unwinding
    }
    EXPECT_TRUE(connected);
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

TEST(TunnelStreams, CapsStreamsPerLink) {
    TunnelOptions options = Session::loopback_options();
    options.max_streams_per_link = 2;
    Session session(options);
    testing::run_task(open_beyond_the_cap(session));
}

// The answer to `stream_id` on `link`: "connected", the ConnectFailed reason, or "" for none yet.
std::string answer_on(const FakeTransport& transport, std::string_view link,
                      std::uint64_t stream_id) {
    for (const auto& sent : transport.link_sends()) {
        if (sent.to != link) continue;
        auto decoded = GatewayTunnelPayload::from_bytes(sent.data);
        if (!decoded || decoded->stream_id != stream_id) continue;
        if (std::holds_alternative<mesh::TunnelConnected>(decoded->command)) return "connected";
        if (auto* failed = std::get_if<mesh::TunnelConnectFailed>(&decoded->command)) {
            return failed->reason;
        }
    }
    return "";
}

asio::awaitable<bool> answered(std::shared_ptr<FakeTransport> transport, std::string link,
                               std::uint64_t stream_id) {
    auto seen = [transport, link, stream_id] {
        return !answer_on(*transport, link, stream_id).empty();
    };
    auto done = co_await eventually(seen);
    co_return done;
}

Bytes connect_frame(std::uint64_t stream_id, std::string host, std::uint16_t port) {
    return frame(stream_id, mesh::TunnelConnect{std::move(host), port});
}

asio::awaitable<void> hanging_lookups(std::shared_ptr<FakeTransport> transport,
                                      std::shared_ptr<TunnelGateway> gateway) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    const auto port = acceptor.local_endpoint().port();
    transport->push_link({"a", "client-a", "vesk.gateway.internet"});
    transport->push_link({"b", "client-b", "vesk.gateway.internet"});
    for (const char* id : {"a", "b"}) {
        core::spawn(executor, "link",
                    handle_tunnel_client(id, std::string("client-") + id, node_id, account,
                                         transport, 10, true, gateway));
    }
    // Link a: two hanging look-ups fill its share; the third name is refused at once.
    transport->push_link_data("a", connect_frame(1, "hangs.test", port));
    transport->push_link_data("a", connect_frame(2, "hangs.test", port));
    transport->push_link_data("a", connect_frame(3, "hangs.test", port));
    EXPECT_TRUE(co_await answered(transport, "a", 3));
    EXPECT_EQ(answer_on(*transport, "a", 3), "Too many name look-ups in flight");
    // Link b: one more fills the gateway's table; the next look-up takes the place of the
    // oldest of link a's client, which holds more; a literal address needs no look-up.
    transport->push_link_data("b", connect_frame(1, "hangs.test", port));
    auto full = [&gateway] { return gateway->lookups_in_flight() == 3; };
    EXPECT_TRUE(co_await eventually(full));
    transport->push_link_data("b", connect_frame(2, "loopback.test", port));
    transport->push_link_data("b", connect_frame(3, "127.0.0.1", port));
    EXPECT_TRUE(co_await answered(transport, "b", 2));
    EXPECT_EQ(answer_on(*transport, "b", 2), "connected");
    EXPECT_TRUE(co_await answered(transport, "a", 1));
    EXPECT_EQ(answer_on(*transport, "a", 1), "Too many name look-ups in flight");
    EXPECT_EQ(gateway->lookups_given_way(), 1u);
    EXPECT_TRUE(co_await answered(transport, "b", 3));
    EXPECT_EQ(answer_on(*transport, "b", 3), "connected");
    // Nor does a numeric host in the C library's other forms: it is never asked for.
    transport->push_link_data("b", connect_frame(5, "0177.0.0.1", port));
    EXPECT_TRUE(co_await answered(transport, "b", 5));
    EXPECT_EQ(answer_on(*transport, "b", 5), "connected");
    auto two = [&gateway] { return gateway->lookups_in_flight() == 2; };
    EXPECT_TRUE(co_await eventually(two));

    // The end of link a cancels its look-up and frees its slot.
    transport->end_link("a");
    auto freed = [&gateway] { return gateway->lookups_in_flight() == 1; };
    EXPECT_TRUE(co_await eventually(freed));
    transport->push_link_data("b", connect_frame(4, "loopback.test", port));
    EXPECT_TRUE(co_await answered(transport, "b", 4));
    EXPECT_EQ(answer_on(*transport, "b", 4), "connected");
    // A look-up cut short by the end of its link answers nobody: the link is gone.
    EXPECT_EQ(answer_on(*transport, "a", 2), "");
    transport->end_link("b");
    auto none = [&gateway] { return gateway->active_links() == 0; };
    EXPECT_TRUE(co_await eventually(none));
}

// Runs `play` against a gateway whose look-ups hang until their link ends, with these shares.
void with_hanging_lookups(std::size_t per_link, std::size_t per_client, std::size_t total,
                          asio::awaitable<void> (*play)(std::shared_ptr<FakeTransport>,
                                                        std::shared_ptr<TunnelGateway>)) {
    TunnelOptions options = Session::loopback_options();
    options.resolve_host = table_resolver;
    options.connect_timeout = 1h;  // the hanging look-ups end only with their link
    options.max_lookups_per_link = per_link;
    options.max_lookups_per_client = per_client;
    options.max_lookups = total;
    auto gateway = std::make_shared<TunnelGateway>(options);
    auto transport = std::make_shared<FakeTransport>(node_id);
    testing::run_task(play(transport, gateway));
    EXPECT_EQ(gateway->lookups_in_flight(), 0u);
}

// One client with many links beside a second client, through the gateway's own acceptor: it
// names each link by its id, and the look-up share goes by the peer the links came from.
asio::awaitable<void> one_clients_lookups(std::shared_ptr<FakeTransport> transport,
                                          std::shared_ptr<InternetGatewayService> service) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    const auto port = acceptor.local_endpoint().port();
    const auto& gateway = service->tunnels;
    const std::pair<const char*, const char*> links[] = {
        {"a", "192.0.2.7"}, {"b", "192.0.2.7"}, {"c", "192.0.2.7"}, {"d", "192.0.2.8"}};
    for (const auto& [id, peer] : links) transport->push_link({id, peer, "vesk.gateway.internet"});
    auto four = [&gateway] { return gateway->active_links() == 4; };
    EXPECT_TRUE(co_await eventually(four));
    // 192.0.2.7: two links take its three places; its third link is refused at once.
    transport->push_link_data("a", connect_frame(1, "hangs.test", port));
    transport->push_link_data("a", connect_frame(2, "hangs.test", port));
    transport->push_link_data("b", connect_frame(1, "hangs.test", port));
    auto three = [&gateway] { return gateway->lookups_in_flight() == 3; };
    EXPECT_TRUE(co_await eventually(three));
    transport->push_link_data("c", connect_frame(1, "hangs.test", port));
    EXPECT_TRUE(co_await answered(transport, "c", 1));
    EXPECT_EQ(answer_on(*transport, "c", 1), "Too many name look-ups in flight");
    // Another client still resolves.
    transport->push_link_data("d", connect_frame(1, "loopback.test", port));
    EXPECT_TRUE(co_await answered(transport, "d", 1));
    EXPECT_EQ(answer_on(*transport, "d", 1), "connected");
    for (const auto& link : links) transport->end_link(link.first);
    auto none = [&service] { return service->active_clients->load() == 0; };
    EXPECT_TRUE(co_await eventually(none));
}

asio::awaitable<void> through_the_acceptor(
    std::shared_ptr<FakeTransport> transport, std::shared_ptr<InternetGatewayService> service,
    asio::awaitable<void> (*play)(std::shared_ptr<FakeTransport>,
                                  std::shared_ptr<InternetGatewayService>)) {
    using namespace asio::experimental::awaitable_operators;
    service->gateway_active->store(true);
    // Claims the gateway's links up front, as the acceptor's first accept will, so that links
    // pushed before it asks wait for it.
    auto claiming = transport->accept_link(std::string(gateway_destination_name));
    auto claimed = co_await core::with_timeout(1ms, std::move(claiming));
    (void)claimed;
    GatewayOptions options;
    options.accept_retry_pause = 1ms;
    auto accepting = link_acceptor_task(service, 10, true, options);
    auto playing = play(transport, service);
    co_await (std::move(playing) || std::move(accepting));
}

TEST(TunnelStreams, BoundsNameLookupsPerClient) {
    TunnelOptions options = Session::loopback_options();
    options.resolve_host = table_resolver;
    options.connect_timeout = 1h;  // the hanging look-ups end only with their link
    options.max_lookups_per_link = 2;
    options.max_lookups_per_client = 3;
    options.max_lookups = 100;
    auto transport = std::make_shared<FakeTransport>(node_id);
    auto service = InternetGatewayService::create({}, transport, options);
    testing::run_task(through_the_acceptor(transport, service, one_clients_lookups));
    EXPECT_EQ(service->tunnels->lookups_in_flight(), 0u);
    EXPECT_EQ(service->tunnels->refused_lookups(), 1u);
}

// Serves link `id` of client `peer` on `gateway` in a task of its own; `ended` is set when its
// handler returned.
void serve_link_of(const asio::any_io_executor& executor, std::shared_ptr<FakeTransport> transport,
                   std::shared_ptr<TunnelGateway> gateway, std::string id, std::string peer,
                   std::shared_ptr<std::atomic<int>> ended) {
    transport->push_link({id, peer, "vesk.gateway.internet"});
    auto serve_one = [](std::shared_ptr<FakeTransport> t, std::shared_ptr<TunnelGateway> g,
                        std::string link, std::string who,
                        std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<void> {
        co_await handle_tunnel_client(link, link, node_id, account, t, 10, true, g, who);
        done->fetch_add(1);
    };
    core::spawn(executor, "link", serve_one(transport, gateway, id, peer, ended));
}

bool was_closed(const FakeTransport& transport, const std::string& link) {
    const auto closed = transport.closed_links();
    return std::find(closed.begin(), closed.end(), link) != closed.end();
}

std::size_t count_of(const LogCapture& logs, const std::string& line) {
    const auto messages = logs.messages();
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), line));
}

// `link` says something, and the gateway has taken it.
asio::awaitable<bool> speaks(FakeTransport& transport, const LogCapture& logs, std::string link) {
    const std::string line = "[Gateway] Unrecognized data from client (0 bytes)";
    const std::size_t before = count_of(logs, line);
    transport.push_link_data(link, Bytes{});
    auto heard = [&logs, line, before] { return count_of(logs, line) > before; };
    auto done = co_await eventually(heard);
    co_return done;
}

asio::awaitable<bool> gave_way(const FakeTransport& transport, std::string link) {
    auto closed = [&transport, link] { return was_closed(transport, link); };
    auto done = co_await eventually(closed);
    co_return done;
}

// Links of three clients against a table of 3 with a share of 2 per client.
asio::awaitable<void> newcomers_get_in(std::shared_ptr<FakeTransport> transport,
                                       std::shared_ptr<TunnelGateway> gateway,
                                       const LogCapture& logs) {
    auto executor = co_await asio::this_coro::executor;
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto served = [&gateway](std::size_t n) {
        return [&gateway, n] { return gateway->active_links() == n; };
    };
    serve_link_of(executor, transport, gateway, "x1", "192.0.2.7", ended);
    serve_link_of(executor, transport, gateway, "x2", "192.0.2.7", ended);
    EXPECT_TRUE(co_await eventually(served(2)));
    EXPECT_TRUE(co_await speaks(*transport, logs, "x1"));
    // The client's share is full: its own silent link makes room.
    serve_link_of(executor, transport, gateway, "x3", "192.0.2.7", ended);
    EXPECT_TRUE(co_await gave_way(*transport, "x2"));
    // Another client gets in beside it; then the table is full, and the oldest silent link of
    // anyone makes room for a third client.
    serve_link_of(executor, transport, gateway, "y1", "192.0.2.8", ended);
    EXPECT_TRUE(co_await eventually(served(3)));
    serve_link_of(executor, transport, gateway, "z1", "192.0.2.9", ended);
    EXPECT_TRUE(co_await gave_way(*transport, "x3"));
    // With every link heard from, the least recently active one makes room.
    EXPECT_TRUE(co_await speaks(*transport, logs, "y1"));
    EXPECT_TRUE(co_await speaks(*transport, logs, "z1"));
    serve_link_of(executor, transport, gateway, "w1", "192.0.2.10", ended);
    EXPECT_TRUE(co_await gave_way(*transport, "x1"));
    EXPECT_EQ(gateway->links_given_way(), 3u);
    EXPECT_TRUE(co_await eventually(served(3)));
    for (const char* id : {"y1", "z1", "w1"}) EXPECT_FALSE(was_closed(*transport, id)) << id;

    for (const char* id : {"y1", "z1", "w1"}) transport->end_link(id);
    auto all_ended = [&ended] { return ended->load() == 6; };
    EXPECT_TRUE(co_await eventually(all_ended));
}

TEST(TunnelGateway, ANewcomerAlwaysGetsInTheLeastUsefulLinkGivesWay) {
    TunnelOptions options = Session::loopback_options();
    options.max_links = 3;
    options.max_links_per_client = 2;
    auto gateway = std::make_shared<TunnelGateway>(options);
    auto transport = std::make_shared<FakeTransport>(node_id);
    LogCapture logs;
    testing::run_task(newcomers_get_in(transport, gateway, logs));
    EXPECT_TRUE(logs.contains("[Gateway] Client x2 disconnected: Gave way to a newer link"));
    EXPECT_TRUE(
        logs.contains("[Gateway] Client x2 gave way to a new link of 192.0.2.7: 2 tunnel links "
                      "served (1 given way so far, 0 lines held back)"));
    EXPECT_TRUE(logs.contains("[Gateway] Client x1 session ended: "));
}

// The Data bytes the gateway sent on `link` for stream `id`.
std::size_t data_on(const FakeTransport& transport, const std::string& link, std::uint64_t id) {
    std::size_t n = 0;
    for (const auto& sent : transport.link_sends()) {
        if (sent.to != link || sent.failed) continue;
        auto decoded = GatewayTunnelPayload::from_bytes(sent.data);
        if (!decoded || decoded->stream_id != id) continue;
        if (auto* data = std::get_if<mesh::TunnelData>(&decoded->command)) n += data->data.size();
    }
    return n;
}

// A client downloading, silent since its Connect, beside links that spoke after it: when the
// table is full, one of those gives way, not the link that carries data.
asio::awaitable<void> a_download_beside_holders(std::shared_ptr<FakeTransport> transport,
                                                std::shared_ptr<TunnelGateway> gateway,
                                                const LogCapture& logs) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    auto ended = std::make_shared<std::atomic<int>>(0);
    serve_link_of(executor, transport, gateway, "d", "192.0.2.20", ended);
    transport->push_link_data("d", connect_frame(1, "127.0.0.1", acceptor.local_endpoint().port()));
    auto far_end = co_await accept_one(acceptor);
    EXPECT_TRUE(far_end.has_value());
    if (!far_end) co_return;
    std::size_t written = 0;
    auto send_more = [&]() -> asio::awaitable<bool> {
        const std::string piece(20'000, 'd');
        auto [ec, n] = co_await asio::async_write(*far_end, asio::buffer(piece),
                                                  asio::as_tuple(asio::use_awaitable));
        written += n;
        auto arrived = [&transport, &written] { return data_on(*transport, "d", 1) == written; };
        co_return !ec && co_await eventually(arrived);
    };
    EXPECT_TRUE(co_await send_more());
    serve_link_of(executor, transport, gateway, "h1", "192.0.2.7", ended);
    serve_link_of(executor, transport, gateway, "h2", "192.0.2.7", ended);
    EXPECT_TRUE(co_await speaks(*transport, logs, "h1"));
    EXPECT_TRUE(co_await speaks(*transport, logs, "h2"));
    // The download goes on after the holders last spoke.
    EXPECT_TRUE(co_await send_more());

    serve_link_of(executor, transport, gateway, "n1", "192.0.2.8", ended);
    EXPECT_TRUE(co_await gave_way(*transport, "h1"));
    EXPECT_FALSE(was_closed(*transport, "d"));
    EXPECT_TRUE(co_await send_more()) << "the download stands";

    for (const char* id : {"d", "h1", "h2", "n1"}) transport->end_link(id);
    auto all_ended = [&ended] { return ended->load() == 4; };
    EXPECT_TRUE(co_await eventually(all_ended));
}

TEST(TunnelGateway, ALinkThatCarriesDataToItsClientIsNotTheLeastUseful) {
    TunnelOptions options = Session::loopback_options();
    options.max_links = 3;
    options.max_links_per_client = 3;
    auto gateway = std::make_shared<TunnelGateway>(options);
    auto transport = std::make_shared<FakeTransport>(node_id);
    LogCapture logs;
    testing::run_task(a_download_beside_holders(transport, gateway, logs));
    EXPECT_EQ(gateway->links_given_way(), 1u);
}

// A client downloading beside holders of one /24 (four addresses) that keep opening links and
// send a few bytes on each every 20 ms, while the download's sends wait for room (its client
// reads slowly) for far longer than the holders' pace and the work interval. The holders give
// way among themselves; the download stands and goes on.
asio::awaitable<void> paced_download_beside_holders(std::shared_ptr<FakeTransport> transport,
                                                   std::shared_ptr<TunnelGateway> gateway) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    auto ended = std::make_shared<std::atomic<int>>(0);
    serve_link_of(executor, transport, gateway, "d", "198.51.100.7", ended);
    transport->push_link_data("d", connect_frame(1, "127.0.0.1", acceptor.local_endpoint().port()));
    auto far_end = co_await accept_one(acceptor);
    EXPECT_TRUE(far_end.has_value());
    if (!far_end) co_return;
    std::size_t written = 0;
    auto write = [&](std::size_t size) -> asio::awaitable<void> {
        const std::string piece(size, 'd');
        auto [ec, n] = co_await asio::async_write(*far_end, asio::buffer(piece),
                                                  asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec);
        written += n;
    };
    co_await write(100'000);
    auto arrived = [&transport, &written] { return data_on(*transport, "d", 1) == written; };
    EXPECT_TRUE(co_await eventually(arrived));
    transport->hold_sends("d", true);
    co_await write(20'000);

    std::vector<std::string> holders;
    const Bytes few = frame(9, mesh::TunnelData{Bytes(10, 0x33)});
    for (int round = 0; round < 80; ++round) {
        if (round % 4 == 0 && holders.size() < 12) {
            const std::string id = "h" + std::to_string(holders.size());
            serve_link_of(executor, transport, gateway, id,
                          "192.0.2." + std::to_string(holders.size() % 4 + 1), ended);
            holders.push_back(id);
        }
        for (const auto& id : holders) {
            if (!was_closed(*transport, id)) transport->push_link_data(id, few);
        }
        co_await core::sleep_for(20ms);
    }
    EXPECT_FALSE(was_closed(*transport, "d")) << "the download gave way";
    EXPECT_GE(gateway->links_given_way(), 1u);
    transport->hold_sends("d", false);
    EXPECT_TRUE(co_await eventually(arrived)) << "the download goes on";

    transport->end_link("d");
    for (const auto& id : holders) transport->end_link(id);
    auto all_ended = [&ended, n = holders.size() + 1] {
        return ended->load() == static_cast<int>(n);
    };
    EXPECT_TRUE(co_await eventually(all_ended));
}

TEST(TunnelGateway, APacedDownloadOutlastsHoldersOfOneNetwork) {
    struct Case {
        std::string_view name;
        std::size_t per_prefix;
    };
    const Case cases[] = {
        {"the holders' /24 is full", 4},
        {"the whole table is full", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelOptions options = Session::loopback_options();
        options.max_links = 8;
        options.max_links_per_client = 4;
        options.max_links_per_prefix = c.per_prefix;
        options.link_work_interval = 100ms;  // the download waits far longer than this
        auto gateway = std::make_shared<TunnelGateway>(options);
        auto transport = std::make_shared<FakeTransport>(node_id);
        testing::run_task(paced_download_beside_holders(transport, gateway));
    }
}

asio::awaitable<void> silent_link(Session& session) {
    co_await start(session);
    auto ended = [&session] { return session.ended.load(); };
    EXPECT_TRUE(co_await eventually(ended, 20s));
}

TEST(TunnelClientHandler, ALinkThatSaysNothingInTimeIsClosed) {
    TunnelOptions options = Session::loopback_options();
    options.first_message_timeout = 100ms;  // the limit under test
    Session session(options);
    LogCapture logs;
    testing::run_task(silent_link(session));
    EXPECT_TRUE(logs.contains("[Gateway] Client client-1 disconnected: No message within 100 ms"));
    EXPECT_TRUE(was_closed(*session.transport, link_id));
    EXPECT_EQ(session.gateway->active_links(), 0u);
}

TEST(TunnelStreams, BoundsNameLookupsPerLinkAndPerGateway) {
    with_hanging_lookups(2, 16, 3, hanging_lookups);
}

// Eight peers fill the look-up table with names that never resolve; a ninth peer's names
// still resolve, each in the place of the oldest look-up of a peer holding most.
asio::awaitable<void> a_newcomer_beside_holders(std::shared_ptr<FakeTransport> transport,
                                                std::shared_ptr<TunnelGateway> gateway,
                                                std::vector<std::string> holders,
                                                std::string newcomer, std::size_t held,
                                                std::uint64_t given_way) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    const auto port = acceptor.local_endpoint().port();
    auto ended = std::make_shared<std::atomic<int>>(0);
    for (std::size_t i = 0; i < holders.size(); ++i) {
        const std::string link = "held-" + std::to_string(i);
        serve_link_of(executor, transport, gateway, link, holders[i], ended);
        for (std::uint64_t id = 1; id <= 16; ++id) {
            transport->push_link_data(link, connect_frame(id, "hangs.test", port));
        }
    }
    // Every holder's connect has either its slot or its answer (its look-up gave way, or found
    // nobody holding more to take from).
    auto filled = [&transport, &gateway, &holders, held] {
        std::size_t answers = 0;
        for (std::size_t i = 0; i < holders.size(); ++i) {
            for (std::uint64_t id = 1; id <= 16; ++id) {
                answers += answer_on(*transport, "held-" + std::to_string(i), id).empty() ? 0 : 1;
            }
        }
        return gateway->lookups_in_flight() == held && answers + held == holders.size() * 16;
    };
    EXPECT_TRUE(co_await eventually(filled));
    const std::uint64_t given_way_before = gateway->lookups_given_way();
    serve_link_of(executor, transport, gateway, "newcomer", newcomer, ended);
    for (std::uint64_t id = 1; id <= 4; ++id) {
        transport->push_link_data("newcomer", connect_frame(id, "loopback.test", port));
        EXPECT_TRUE(co_await answered(transport, "newcomer", id));
        EXPECT_EQ(answer_on(*transport, "newcomer", id), "connected") << "connect " << id;
    }
    EXPECT_EQ(gateway->lookups_given_way() - given_way_before, given_way);
    for (std::size_t i = 0; i < holders.size(); ++i) transport->end_link("held-" + std::to_string(i));
    transport->end_link("newcomer");
    auto all_ended = [&ended, n = holders.size() + 1] {
        return ended->load() == static_cast<int>(n);
    };
    EXPECT_TRUE(co_await eventually(all_ended));
}

TEST(TunnelStreams, ANewcomersNamesResolveBesideEightLookupHolders) {
    struct Case {
        std::string_view name;
        std::string holder_prefix;  // holder i is this text followed by i
        std::string newcomer;
        std::size_t held;          // look-ups the holders keep before the newcomer asks
        std::uint64_t given_way;   // of them, to the newcomer's (which then make room again)
    };
    const Case cases[] = {
        {"eight networks fill the table", "2001:db8:", "2001:db8:99::1", 128, 1},
        {"eight addresses fill one /24's share", "192.0.2.", "192.0.2.200", 32, 1},
        {"a newcomer of another /24 beside a full one", "192.0.2.", "198.51.100.1", 32, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelOptions options = Session::loopback_options();
        options.resolve_host = table_resolver;
        options.connect_timeout = 1h;  // the hanging look-ups end only with their link
        options.max_lookups_per_link = 16;
        auto gateway = std::make_shared<TunnelGateway>(options);
        auto transport = std::make_shared<FakeTransport>(node_id);
        std::vector<std::string> holders;
        for (int i = 1; i <= 8; ++i) {
            // Distinct /64s for the IPv6 case, one /24 for the IPv4 ones.
            holders.push_back(c.holder_prefix.find(':') != std::string::npos
                                  ? c.holder_prefix + std::to_string(i) + "::1"
                                  : c.holder_prefix + std::to_string(i));
        }
        testing::run_task(
            a_newcomer_beside_holders(transport, gateway, holders, c.newcomer, c.held,
                                      c.given_way));
        EXPECT_EQ(gateway->lookups_in_flight(), 0u);
    }
}

// --- A far end that takes nothing, and the end of a held link --------------------------------

// Reads the far end's side until its connection ends; how it ended (eof: a FIN).
asio::awaitable<boost::system::error_code> read_until_ended(tcp::socket& socket,
                                                            std::chrono::milliseconds limit) {
    std::array<char, 65536> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s) co_return asio::error::timed_out;
        auto reading =
            socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto outcome = co_await core::with_timeout(left, std::move(reading));
        if (!outcome) co_return asio::error::timed_out;
        auto [ec, n] = *outcome;
        if (ec) co_return ec;
    }
}

// A listener whose connections get a small receive window, so that a far end that never reads
// fills up soon.
tcp::acceptor small_window_acceptor(const asio::any_io_executor& executor) {
    tcp::acceptor acceptor(executor);
    const tcp::endpoint at(ip("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor.bind(at);
    acceptor.listen();
    return acceptor;
}

// Far more than the gateway's socket and a small receive window hold, and more than a stream
// may hold for a far end that takes nothing; `blocks` of 32 KiB.
void flood_stream(FakeTransport& transport, const std::string& link, std::uint64_t id,
                  int blocks = 40) {
    for (int i = 0; i < blocks; ++i) {
        transport.push_link_data(link, frame(id, mesh::TunnelData{Bytes(32768, 0x5A)}));
    }
}

// How the client of `link` heard stream `id` end (see end_of).
std::string end_on(const FakeTransport& transport, const std::string& link, std::uint64_t id) {
    std::vector<GatewayTunnelPayload> frames;
    for (const auto& sent : transport.link_sends()) {
        if (sent.to != link || sent.failed) continue;
        if (auto decoded = GatewayTunnelPayload::from_bytes(sent.data)) frames.push_back(*decoded);
    }
    return end_of(frames, id);
}

// Link a: stream 1 to a far end that never reads, stream 2 to one that does; link b beside it.
asio::awaitable<void> one_stream_stalls(std::shared_ptr<FakeTransport> transport,
                                        std::shared_ptr<TunnelGateway> gateway) {
    auto executor = co_await asio::this_coro::executor;
    auto stalled = small_window_acceptor(executor);
    auto reading = loopback_acceptor(executor);
    const auto reading_port = reading.local_endpoint().port();
    for (const char* id : {"a", "b"}) {
        transport->push_link({id, std::string("client-") + id, "vesk.gateway.internet"});
        core::spawn(executor, "link",
                    handle_tunnel_client(id, std::string("client-") + id, node_id, account,
                                         transport, 10, true, gateway));
    }
    transport->push_link_data("a", connect_frame(1, "127.0.0.1", stalled.local_endpoint().port()));
    auto never_reads = co_await accept_one(stalled);
    transport->push_link_data("a", connect_frame(2, "127.0.0.1", reading_port));
    auto reads = co_await accept_one(reading);
    EXPECT_TRUE(never_reads && reads);
    if (!never_reads || !reads) co_return;
    flood_stream(*transport, "a", 1);

    // Stream 1 alone ends: cut for the client, a reset to its far end.
    auto closed = [&transport] { return !end_on(*transport, "a", 1).empty(); };
    EXPECT_TRUE(co_await eventually(closed, 20s));
    auto how = co_await read_until_ended(*never_reads, 20s);
    EXPECT_EQ(how, asio::error::connection_reset) << how.message();
    EXPECT_EQ(gateway->stalled_streams(), 1u);

    // Stream 2 and link b still carry data.
    transport->push_link_data("a", frame(2, mesh::TunnelData{text_bytes("still here")}));
    transport->push_link_data("a", frame(2, mesh::TunnelClose{}));
    auto rest = co_await read_to_end(*reads, 20s);
    EXPECT_EQ(rest, "still here");
    transport->push_link_data("b", connect_frame(1, "127.0.0.1", reading_port));
    auto on_b = co_await accept_one(reading);
    EXPECT_TRUE(on_b.has_value());
    EXPECT_TRUE(co_await answered(transport, "b", 1));
    EXPECT_EQ(answer_on(*transport, "b", 1), "connected");
    EXPECT_EQ(end_on(*transport, "a", 1), "Far end took nothing for 300 ms");

    for (const char* id : {"a", "b"}) transport->end_link(id);
    auto none = [&gateway] { return gateway->active_links() == 0; };
    EXPECT_TRUE(co_await eventually(none));
}

TEST(TunnelStreams, AFarEndThatTakesNothingIsEndedAloneAndTheLinkGoesOn) {
    TunnelOptions options = Session::loopback_options();
    options.stream_pause = 300ms;
    auto gateway = std::make_shared<TunnelGateway>(options);
    auto transport = std::make_shared<FakeTransport>(node_id);
    LogCapture logs;
    testing::run_task(one_stream_stalls(transport, gateway));
    EXPECT_TRUE(
        logs.contains("[Gateway] TCP stream=1 given up: Far end took nothing for 300 ms; the link "
                      "goes on (1 streams given up so far, 0 Data frames dropped, 0 lines held "
                      "back)"));
}

// The gateway's buffers are nearly full with what link a's stalled stream holds; link b's
// smaller upload to a slow far end then needs room: a's stream, the largest holder, gives way.
asio::awaitable<void> the_largest_holder_gives_way(std::shared_ptr<FakeTransport> transport,
                                                   std::shared_ptr<TunnelGateway> gateway) {
    auto executor = co_await asio::this_coro::executor;
    auto stalled = small_window_acceptor(executor);
    auto slow = small_window_acceptor(executor);
    for (const char* id : {"a", "b"}) {
        transport->push_link({id, std::string("client-") + id, "vesk.gateway.internet"});
        core::spawn(executor, "link",
                    handle_tunnel_client(id, std::string("client-") + id, node_id, account,
                                         transport, 10, true, gateway));
    }
    transport->push_link_data("a", connect_frame(1, "127.0.0.1", stalled.local_endpoint().port()));
    auto never_reads = co_await accept_one(stalled);
    transport->push_link_data("b", connect_frame(1, "127.0.0.1", slow.local_endpoint().port()));
    auto reads_later = co_await accept_one(slow);
    EXPECT_TRUE(never_reads && reads_later);
    if (!never_reads || !reads_later) co_return;
    flood_stream(*transport, "a", 1, 24);
    auto held = [&gateway] { return gateway->buffer_budget().used->load() >= 600'000; };
    EXPECT_TRUE(co_await eventually(held, 20s));
    flood_stream(*transport, "b", 1, 16);

    auto a_ended = [&transport] { return !end_on(*transport, "a", 1).empty(); };
    EXPECT_TRUE(co_await eventually(a_ended, 20s));
    EXPECT_TRUE(end_on(*transport, "a", 1).starts_with("Gave way: ")) << end_on(*transport, "a", 1);
    std::string got(16 * 32768, '\0');
    auto reading =
        asio::async_read(*reads_later, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    auto read = co_await core::with_timeout(20s, std::move(reading));
    EXPECT_TRUE(read && !std::get<0>(*read)) << "link b's upload arrived whole";
    EXPECT_EQ(end_on(*transport, "b", 1), "") << "link b's stream goes on";

    for (const char* id : {"a", "b"}) transport->end_link(id);
    auto none = [&gateway] { return gateway->active_links() == 0; };
    EXPECT_TRUE(co_await eventually(none));
}

TEST(TunnelStreams, WhenTheGatewaysBuffersAreFullTheLargestHolderGivesWay) {
    TunnelOptions options = Session::loopback_options();
    options.gateway_buffer_bytes = 1u << 20;
    options.stream_pause = 1h;  // only the budget ends a stream here
    auto gateway = std::make_shared<TunnelGateway>(options);
    auto transport = std::make_shared<FakeTransport>(node_id);
    testing::run_task(the_largest_holder_gives_way(transport, gateway));
}

// An upload to a far end that takes 50,000 bytes and then nothing, until the stream is given up:
// after that it reads what its side still holds. `took` is everything it got.
asio::awaitable<void> upload_given_up(Session& session, std::uint64_t& took) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = small_window_acceptor(executor);
    co_await start(session);
    session.push(1, mesh::TunnelConnect{"127.0.0.1", acceptor.local_endpoint().port()});
    auto peer = co_await accept_one(acceptor);
    EXPECT_TRUE(peer.has_value());
    if (!peer) co_return;
    flood_stream(*session.transport, link_id, 1);
    std::string first(50'000, '\0');
    auto [ec, n] =
        co_await asio::async_read(*peer, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    auto given_up = [&session] { return !end_of(session.frames(), 1).empty(); };
    EXPECT_TRUE(co_await eventually(given_up, 20s));
    const auto rest = co_await read_to_end(*peer, 20000ms);
    took = n + rest.size();
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

TEST(TunnelStreams, AnUploadIsBilledByWhatItsFarEndAcknowledged) {
    TunnelOptions options = Session::loopback_options();
    options.stream_pause = 300ms;
    Session session(options);
    LogCapture logs;
    std::uint64_t took = 0;
    testing::run_task(upload_given_up(session, took));
    EXPECT_GE(took, 50'000u);
    EXPECT_EQ(end_of(session.frames(), 1), "Far end took nothing for 300 ms");
    // Only the data frames' bodies count; the stream's own frames bill nothing.
    EXPECT_TRUE(logs.contains(
        fmt::format("[Gateway] Client client-1 session ended: {} bytes total", took)))
        << "the far end took " << took;
}

// The far end finishes its side while an upload is still on its way to it, reads some more,
// then resets (the rest of the upload went nowhere) or reads all of it.
asio::awaitable<void> far_end_finishes_during_upload(Session& session, bool reset) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = small_window_acceptor(executor);
    auto peer = co_await start_with_stream(session, 6, acceptor);
    if (!peer) co_return;
    constexpr int blocks = 40;
    flood_stream(*session.transport, link_id, 6, blocks);
    // Bytes read from the far end's side, at most 20 s for them; the error that stopped it.
    auto read_exactly = [&peer](std::size_t size) -> asio::awaitable<boost::system::error_code> {
        std::string bytes(size, '\0');
        auto reading =
            asio::async_read(*peer, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        auto outcome = co_await core::with_timeout(20s, std::move(reading));
        if (!outcome) co_return asio::error::timed_out;
        co_return std::get<0>(*outcome);
    };
    // The upload is under way when the far end finishes its side.
    auto first = co_await read_exactly(50'000);
    EXPECT_FALSE(first) << first.message();
    peer->shutdown(tcp::socket::shutdown_send);
    auto more = co_await read_exactly(100'000);
    EXPECT_FALSE(more) << more.message();
    if (reset) {
        peer->set_option(asio::socket_base::linger(true, 0));
        peer->close();
    } else {
        auto rest = co_await read_exactly(blocks * 32768 - 150'000);
        EXPECT_FALSE(rest) << rest.message();
    }
    auto ended = [&session] { return !end_of(session.frames(), 6).empty(); };
    EXPECT_TRUE(co_await eventually(ended, 20s));
    auto finished = co_await finish(session);
    EXPECT_TRUE(finished);
}

TEST(TunnelStreams, AFarEndThatFinishesDuringAnUploadEndsCleanOnlyOnceItTookTheUpload) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset after its end of file" : "reads the rest");
        Session session;
        LogCapture logs;
        testing::run_task(far_end_finishes_during_upload(session, reset));
        const auto end = end_of(session.frames(), 6);
        if (reset) {
            EXPECT_NE(end, "close") << "the upload went nowhere, yet the stream ended clean";
            EXPECT_FALSE(end.empty());
        } else {
            EXPECT_EQ(end, "close");
        }
        std::size_t ends = 0;
        for (const auto& f : session.frames()) {
            if (f.stream_id != 6) continue;
            ends += std::holds_alternative<mesh::TunnelClose>(f.command) ||
                    std::holds_alternative<mesh::TunnelConnectFailed>(f.command);
        }
        EXPECT_EQ(ends, 1u) << "one end per stream";
    }
}

// The transport gives a link up while hundreds of its blocks are still queued, one stream's far
// end never reading.
asio::awaitable<void> link_given_up_with_blocks_queued(Session& session) {
    auto executor = co_await asio::this_coro::executor;
    auto stalled = small_window_acceptor(executor);
    co_await start(session);
    session.push(1, mesh::TunnelConnect{"127.0.0.1", stalled.local_endpoint().port()});
    auto never_reads = co_await accept_one(stalled);
    EXPECT_TRUE(never_reads.has_value());
    if (!never_reads) co_return;
    flood_stream(*session.transport, link_id, 1, 600);
    session.transport->give_up_link(link_id);

    auto ended = [&session] { return session.ended.load(); };
    EXPECT_TRUE(co_await eventually(ended, 20s));
    EXPECT_EQ(session.gateway->active_links(), 0u);
    auto how = co_await read_until_ended(*never_reads, 20s);
    EXPECT_EQ(how, asio::error::connection_reset) << how.message();
}

TEST(TunnelClientHandler, TheEndOfALinkWithBlocksStillQueuedResetsItsStreams) {
    TunnelOptions options = Session::loopback_options();
    options.stream_pause = 1h;  // only the link's end can end the stream
    options.link_watch_interval = 10ms;
    Session session(options);
    LogCapture logs;
    testing::run_task(link_given_up_with_blocks_queued(session));
    EXPECT_TRUE(logs.contains("[Gateway] Client client-1 disconnected: "));
    EXPECT_TRUE(logs.contains("[Gateway] Client client-1 session ended: "));
    EXPECT_FALSE(session.transport->has_channel(link_id));
}

// --- Billing what left the node --------------------------------------------------------------

// The Data bytes of the frames sent on `link` that lie wholly within its first `left` bytes.
std::uint64_t data_bytes_within(const FakeTransport& transport, const std::string& link,
                                std::uint64_t left) {
    std::uint64_t at = 0;
    std::uint64_t billed = 0;
    for (const auto& sent : transport.link_sends()) {
        if (sent.to != link || sent.failed) continue;
        at += sent.data.size();
        if (at > left) break;
        auto decoded = GatewayTunnelPayload::from_bytes(sent.data);
        if (!decoded) continue;
        if (auto* data = std::get_if<mesh::TunnelData>(&decoded->command)) {
            billed += data->data.size();
        }
    }
    return billed;
}

// A far end sends `size` bytes and closes; the client's node lets only the first `left` bytes
// of the link out of its queue before the link ends. What the ledger got is added to `billed`.
asio::awaitable<void> download_partly_left(Session& session, std::size_t size, std::uint64_t left,
                                           std::uint64_t acknowledged, std::uint64_t& billed) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    co_await start(session, false);
    session.push(3, mesh::TunnelConnect{"127.0.0.1", acceptor.local_endpoint().port()});
    auto peer = co_await accept_one(acceptor);
    EXPECT_TRUE(peer.has_value());
    if (!peer) co_return;
    std::string sent(size, '\0');
    for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>(i * 131 + (i >> 11));
    auto [ec, n] =
        co_await asio::async_write(*peer, asio::buffer(sent), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    peer->close();
    auto relayed = [&session] {
        const auto sends = session.transport->link_sends();
        if (sends.empty()) return false;
        auto last = GatewayTunnelPayload::from_bytes(sends.back().data);
        return last && std::holds_alternative<mesh::TunnelClose>(last->command);
    };
    EXPECT_TRUE(co_await eventually(relayed, 20s));

    session.transport->let_out(link_id, left);
    session.transport->acknowledge(link_id, acknowledged);
    const std::uint64_t expected =
        data_bytes_within(*session.transport, link_id, std::min(left, acknowledged));
    auto caught_up = [&session, &billed, expected] {
        for (const auto& [who, bytes] : session.gateway->take_traffic().bytes) billed += bytes;
        return billed >= expected;
    };
    EXPECT_TRUE(co_await eventually(caught_up, 20s));
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
    for (const auto& [who, bytes] : session.gateway->take_traffic().bytes) billed += bytes;
}

TEST(TunnelStreams, BillsOnlyWhatTheClientsNextHopAcknowledged) {
    constexpr std::size_t size = 200'000;
    constexpr std::uint64_t all = std::uint64_t{1} << 40;
    struct Case {
        std::string_view name;
        std::uint64_t left;  // of the link's bytes, Connected and Data frame headers included
        std::uint64_t acknowledged;  // of those, by the next hop
    };
    const Case cases[] = {
        {"nothing left", 0, all},
        {"a part left, cut inside a frame", 100'003, all},
        {"everything left", all, all},
        {"everything left, a part acknowledged", all, 60'001},
        {"everything left, nothing acknowledged", all, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelOptions options = Session::loopback_options();
        options.link_watch_interval = 5ms;
        options.invoice_interval = 1h;
        Session session(options);
        session.transport->set_link_mdu(4116);  // Data frames of up to 4096 bytes
        session.transport->hold_delivery();
        LogCapture logs;
        std::uint64_t billed = 0;
        testing::run_task(download_partly_left(session, size, c.left, c.acknowledged, billed));
        const std::uint64_t arrived = std::min(c.left, c.acknowledged);
        const std::uint64_t expected = data_bytes_within(*session.transport, link_id, arrived);
        EXPECT_LE(expected, std::min<std::uint64_t>(arrived, size));
        if (arrived >= size) {
            EXPECT_EQ(expected, size);
        }
        EXPECT_EQ(billed, expected);
        EXPECT_TRUE(logs.contains(
            fmt::format("[Gateway] Client client-1 session ended: {} bytes total", expected)));
    }
}

enum class HeardAgain { Never, KeepAlives, Frame };

// A download that the client's next hop (a hub) acknowledged whole, the client last heard at
// its Connect; then the client is heard again (its keep-alives, or a frame), or the link ends
// unheard (the hub cut it and dropped what it held). What the ledger got is added to `billed`.
asio::awaitable<void> download_heard_or_cut(
    Session& session, std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> heard_at,
    HeardAgain again, std::uint64_t& billed) {
    constexpr std::size_t size = 200'000;
    constexpr std::uint64_t all = std::uint64_t{1} << 40;
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor);
    co_await start(session, false);
    session.push(3, mesh::TunnelConnect{"127.0.0.1", acceptor.local_endpoint().port()});
    auto peer = co_await accept_one(acceptor);
    EXPECT_TRUE(peer.has_value());
    if (!peer) co_return;
    const std::string sent(size, 'x');
    auto [ec, n] =
        co_await asio::async_write(*peer, asio::buffer(sent), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    peer->close();
    auto relayed = [&session] { return !end_of(session.frames(), 3).empty(); };
    EXPECT_TRUE(co_await eventually(relayed, 20s));
    session.transport->let_out(link_id, all);
    session.transport->acknowledge(link_id, all);
    auto take = [&session, &billed] {
        for (const auto& [who, bytes] : session.gateway->take_traffic().bytes) billed += bytes;
    };
    if (again == HeardAgain::Frame) session.transport->push_link_data(link_id, Bytes{});
    if (again != HeardAgain::Never) {
        auto caught_up = [&take, &billed, heard_at, again] {
            if (again == HeardAgain::KeepAlives) {
                heard_at->store(std::chrono::steady_clock::now().time_since_epoch().count());
            }
            take();
            return billed >= size;
        };
        EXPECT_TRUE(co_await eventually(caught_up, 20s));
    }
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
    take();
}

TEST(TunnelStreams, BillsADownloadOnlyUpToTheLastMomentTheClientWasHeard) {
    for (const auto again : {HeardAgain::KeepAlives, HeardAgain::Frame, HeardAgain::Never}) {
        SCOPED_TRACE(static_cast<int>(again));
        auto heard_at = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
        TunnelOptions options = Session::loopback_options();
        options.link_watch_interval = 5ms;
        options.invoice_interval = 1h;
        options.link_heard = [heard_at](std::string_view)
            -> std::optional<std::chrono::steady_clock::time_point> {
            const auto ticks = heard_at->load();
            if (ticks == 0) return std::nullopt;
            return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
        };
        Session session(options);
        session.transport->set_link_mdu(4116);
        session.transport->hold_delivery();
        std::uint64_t billed = 0;
        testing::run_task(download_heard_or_cut(session, heard_at, again, billed));
        EXPECT_EQ(billed, again == HeardAgain::Never ? 0u : 200'000u);
    }
}

// --- Frames the handler cannot use, and receipts ------------------------------------------

asio::awaitable<void> push_blocks_then_end(Session& session, std::vector<Bytes> blocks,
                                           bool dev_mode = true) {
    co_await start(session, dev_mode);
    const std::size_t count = blocks.size();
    for (auto& block : blocks) session.transport->push_link_data(link_id, std::move(block));
    // Ending the link drops what the transport still holds: let the handler take every block.
    auto taken = [&session, count] {
        return session.transport->calls(FakeTransport::Call::LinkReceive) > count;
    };
    auto all_taken = co_await eventually(taken);
    EXPECT_TRUE(all_taken);
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

TEST(TunnelClientHandler, LogsBlocksItCannotUseAndCarriesOn) {
    Session session;
    LogCapture logs;
    mesh::BandwidthReceipt receipt;
    receipt.gateway_id = node_id;
    receipt.gateway_wallet = account;
    receipt.total_bytes = 2048;
    receipt.amount = 7;
    receipt.signature = "sig";
    Bytes bad_command = frame(1, mesh::TunnelClose{});
    bad_command[8] = 9;
    Bytes close_with_tail = frame(5, mesh::TunnelClose{});
    close_with_tail.resize(20, 0xEE);
    testing::run_task(
        push_blocks_then_end(session, {Bytes{}, Bytes(11, 0), bad_command, receipt.to_bytes(),
                                       frame(5, mesh::TunnelData{text_bytes("lost")}),
                                       frame(5, mesh::TunnelConnected{}), close_with_tail}));
    const std::vector<std::string> expected = {
        "[Gateway] Client connected: client-1 (DEV MODE — no billing)",
        "[Gateway] Unrecognized data from client (0 bytes)",
        "[Gateway] Unrecognized data from client (11 bytes)",
        "[Gateway] Unrecognized data from client (12 bytes)",
        "[Gateway] Received signed receipt from " + node_id + ": 2048 bytes, 7 $QUON",
        "[Gateway] Data for unknown stream 5",
        "[Gateway] Unexpected command from client",
        "[Gateway] Client client-1 disconnected: Internal channel closed",
    };
    auto messages = logs.messages();
    ASSERT_EQ(messages.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(messages[i], expected[i]);
    EXPECT_TRUE(messages.back().starts_with(
        "[Gateway] Client client-1 session ended: 0 bytes total, uptime "));
    EXPECT_TRUE(session.transport->link_sends().empty());  // Close for an unknown id is silent
}

// --- UDP and DNS ----------------------------------------------------------------------------

// Answers the first datagram: first from a second socket (a stranger), then from its own with
// `reply`.
asio::awaitable<void> udp_answer_once(udp::socket& server, std::string reply) {
    char buffer[2048];
    udp::endpoint from;
    auto [ec, n] = co_await server.async_receive_from(asio::buffer(buffer), from,
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    udp::socket stranger(server.get_executor(),
                         udp::endpoint(server.local_endpoint().address(), 0));
    const std::string stray = "stray";
    auto strayed = co_await stranger.async_send_to(asio::buffer(stray), from,
                                                   asio::as_tuple(asio::use_awaitable));
    (void)strayed;
    auto [reply_ec, reply_n] = co_await server.async_send_to(asio::buffer(reply), from,
                                                             asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(reply_ec);
}

asio::awaitable<void> udp_exchanges(Session& session) {
    auto executor = co_await asio::this_coro::executor;
    udp::socket server(executor, udp::endpoint(ip("127.0.0.1"), 0));
    const auto to = ip("127.0.0.1").to_v4();
    const auto port = server.local_endpoint().port();
    co_await start(session);
    session.push(77, mesh::TunnelIpPacket{ip_packet(17, to, port, "ping")});
    co_await udp_answer_once(server, "pong");
    auto first = co_await session.wait_for<mesh::TunnelIpPacket>(77);
    EXPECT_TRUE(first);
    // An answer too large for one link message is dropped, not cut.
    session.push(78, mesh::TunnelIpPacket{ip_packet(17, to, port, "big")});
    co_await udp_answer_once(server, std::string(1000, 'x'));
    session.push(79, mesh::TunnelIpPacket{ip_packet(17, to, port, "again")});
    co_await udp_answer_once(server, "pong2");
    auto third = co_await session.wait_for<mesh::TunnelIpPacket>(79);
    EXPECT_TRUE(third);
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

TEST(TunnelUdp, ForwardsADatagramAndTakesTheAnswerOnlyFromItsDestination) {
    Session session;
    session.transport->set_link_mdu(431);
    LogCapture logs;
    testing::run_task(udp_exchanges(session));
    auto answers = session.frames_of<mesh::TunnelIpPacket>(77);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].packet, text_bytes("pong"));
    EXPECT_TRUE(session.frames_of<mesh::TunnelIpPacket>(78).empty());
    EXPECT_EQ(session.frames().size(), 2u);
    EXPECT_TRUE(logs.contains(
        "[Gateway] UDP answer of 1000 bytes does not fit the link (431 bytes) — dropped"));
    // Three packets in (28 + 4, 28 + 3, 28 + 5), two reply frames out (20 + 4, 20 + 5).
    EXPECT_TRUE(logs.contains("session ended: 145 bytes total"));
}

// A resolver that answers each query first with a foreign id, then with the query's own.
asio::awaitable<void> dns_server(udp::socket& server, std::size_t answer_size) {
    std::uint8_t buffer[512];
    udp::endpoint from;
    auto [ec, n] = co_await server.async_receive_from(asio::buffer(buffer), from,
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec || n < 2) co_return;
    Bytes answer(answer_size, 0xAB);
    answer[0] = static_cast<std::uint8_t>(buffer[0] + 1);
    answer[1] = buffer[1];
    auto foreign = co_await server.async_send_to(asio::buffer(answer), from,
                                                 asio::as_tuple(asio::use_awaitable));
    (void)foreign;
    answer[0] = buffer[0];
    auto [own_ec, own_n] = co_await server.async_send_to(asio::buffer(answer), from,
                                                         asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(own_ec);
}

asio::awaitable<void> dns_exchange(std::size_t answer_size, std::size_t returned) {
    auto executor = co_await asio::this_coro::executor;
    udp::socket resolver(executor, udp::endpoint(ip("127.0.0.1"), 0));
    TunnelOptions options = Session::loopback_options();
    options.dns_resolver = "127.0.0.1";
    options.dns_resolver_port = resolver.local_endpoint().port();
    Session session(options);
    session.transport->set_link_mdu(9000);
    co_await start(session);
    // Addressed to a refused address: port 53 goes to the resolver, not to the destination.
    session.push(5,
                 mesh::TunnelIpPacket{ip_packet(17, ip("10.9.9.9").to_v4(), 53, "\x12\x34query")});
    co_await dns_server(resolver, answer_size);
    auto answered = co_await session.wait_for<mesh::TunnelIpPacket>(5);
    EXPECT_TRUE(answered);
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
    auto answers = session.frames_of<mesh::TunnelIpPacket>(5);
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty()) co_return;
    EXPECT_EQ(answers[0].packet.size(), returned);
    EXPECT_EQ(answers[0].packet[0], 0x12);
    EXPECT_EQ(answers[0].packet[1], 0x34);
}

TEST(TunnelUdp, DnsGoesToTheResolverAndOnlyTheMatchingIdReturns) {
    struct Case {
        std::size_t answer_size;
        std::size_t returned;
    };
    // Answers come whole, EDNS-sized ones included.
    for (const Case c : {Case{40, 40}, Case{600, 600}, Case{4000, 4000}}) {
        SCOPED_TRACE(c.answer_size);
        LogCapture logs;
        testing::run_task(dns_exchange(c.answer_size, c.returned));
        EXPECT_TRUE(logs.contains(fmt::format("[Gateway] DNS response: {} bytes", c.returned)));
    }
}

asio::awaitable<void> dns_without_answer() {
    auto executor = co_await asio::this_coro::executor;
    udp::socket silent(executor, udp::endpoint(ip("127.0.0.1"), 0));
    TunnelOptions options;
    options.dns_resolver = "127.0.0.1";
    options.dns_resolver_port = silent.local_endpoint().port();
    options.udp_timeout = 50ms;
    auto answer = co_await forward_dns_query(text_bytes("\x01\x02query"), options);
    EXPECT_FALSE(answer.has_value());
    auto none = co_await forward_dns_query({}, options);
    EXPECT_FALSE(none.has_value());
}

TEST(TunnelUdp, DnsWithoutAnAnswerLogsATimeout) {
    LogCapture logs;
    testing::run_task(dns_without_answer());
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"[Gateway] DNS query timeout"});
}

TEST(TunnelClientHandler, ReceiptsAreLoggedAtABoundedRate) {
    Session session;
    LogCapture logs;
    mesh::BandwidthReceipt receipt;
    receipt.gateway_id = node_id;
    receipt.gateway_wallet = account;
    receipt.total_bytes = 2048;
    receipt.amount = 7;
    receipt.signature = "sig";
    testing::run_task(push_blocks_then_end(session, std::vector<Bytes>(40, receipt.to_bytes())));
    EXPECT_EQ(count_of(logs, "[Gateway] Received signed receipt from " + node_id +
                                 ": 2048 bytes, 7 $QUON"),
              5u);
}

// A query whose link ends while it waits for its answer.
asio::awaitable<void> a_query_cancelled_by_its_link(Session& session, int silent_fd) {
    auto executor = co_await asio::this_coro::executor;
    udp::socket silent(executor, udp::v4(), silent_fd);
    co_await start(session);
    session.push(4, mesh::TunnelIpPacket{ip_packet(17, ip("127.0.0.1").to_v4(), 53, "\x03\x04q")});
    std::array<char, 64> got{};
    auto receiving = silent.async_receive(asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    auto reached = co_await core::with_timeout(20s, std::move(receiving));
    EXPECT_TRUE(reached) << "the query never went out";
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

asio::awaitable<void> many_timeouts(TunnelOptions options) {
    options.udp_timeout = 1ms;
    for (int i = 0; i < 20; ++i) {
        auto answer = co_await forward_dns_query(text_bytes("\x01\x02query"), options);
        EXPECT_FALSE(answer.has_value());
    }
}

TEST(TunnelUdp, ACancelledQueryIsNoTimeoutAndTimeoutsAreLoggedAtABoundedRate) {
    asio::io_context context;
    udp::socket silent(context, udp::endpoint(ip("127.0.0.1"), 0));
    TunnelOptions options = Session::loopback_options();
    options.udp_timeout = 1h;  // only the link's end ends the query
    options.dns_resolver = "127.0.0.1";
    options.dns_resolver_port = silent.local_endpoint().port();
    Session session(options);
    LogCapture logs;
    // Every task of the link, the query's included, has ended when run_task returns.
    testing::run_task(a_query_cancelled_by_its_link(session, silent.release()));
    EXPECT_EQ(count_of(logs, "[Gateway] DNS query timeout"), 0u);
    testing::run_task(many_timeouts(options));
    EXPECT_EQ(count_of(logs, "[Gateway] DNS query timeout"), 5u);
}

// Two DNS queries that are never answered, then a datagram that is, and a TCP stream: neither
// waits for the unanswered ones. Beyond the link's datagrams in flight, one more is dropped.
asio::awaitable<void> datagrams_beside_the_stream(Session& session, int silent_fd) {
    auto executor = co_await asio::this_coro::executor;
    udp::socket silent(executor, udp::v4(), silent_fd);
    udp::socket echo(executor, udp::endpoint(ip("127.0.0.1"), 0));
    auto acceptor = loopback_acceptor(executor);
    co_await start(session);
    const auto loopback = ip("127.0.0.1").to_v4();
    session.push(1, mesh::TunnelIpPacket{ip_packet(17, loopback, 53, "\x11\x11query")});
    session.push(2, mesh::TunnelIpPacket{ip_packet(17, loopback, 53, "\x22\x22query")});
    std::array<char, 64> got{};
    auto reaches_resolver = [&silent, &got]() -> asio::awaitable<bool> {
        auto receiving = silent.async_receive(asio::buffer(got), asio::as_tuple(asio::use_awaitable));
        auto received = co_await core::with_timeout(5s, std::move(receiving));
        co_return received.has_value();
    };
    EXPECT_TRUE(co_await reaches_resolver());
    EXPECT_TRUE(co_await reaches_resolver());
    session.push(3, mesh::TunnelIpPacket{ip_packet(17, loopback, echo.local_endpoint().port(),
                                                   "ping")});
    const bool echoed = co_await core::with_timeout(5s, udp_answer_once(echo, "pong"));
    EXPECT_TRUE(echoed) << "the datagram behind the queries waited for them";
    EXPECT_TRUE(co_await session.wait_for<mesh::TunnelIpPacket>(3));
    session.push(4, mesh::TunnelConnect{"127.0.0.1", acceptor.local_endpoint().port()});
    session.push(4, mesh::TunnelData{text_bytes("hello")});
    session.push(4, mesh::TunnelClose{});
    auto peer = co_await accept_one(acceptor);
    EXPECT_TRUE(peer.has_value());
    if (peer) {
        EXPECT_EQ(co_await read_to_end(*peer), "hello");
    }
    // With queries 1, 2 and 5 waiting, the link's three places are taken: 6 is dropped.
    session.push(5, mesh::TunnelIpPacket{ip_packet(17, loopback, 53, "\x55\x55query")});
    EXPECT_TRUE(co_await reaches_resolver());
    session.push(6, mesh::TunnelIpPacket{ip_packet(17, loopback, 53, "\x66\x66query")});
    auto dropped = [&session] { return session.gateway->dropped_datagrams() == 1; };
    EXPECT_TRUE(co_await eventually(dropped));
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

TEST(TunnelUdp, AnUnansweredDatagramHoldsUpNothingElse) {
    asio::io_context context;
    udp::socket silent(context, udp::endpoint(ip("127.0.0.1"), 0));  // a resolver that never answers
    TunnelOptions options = Session::loopback_options();
    options.udp_timeout = 1h;
    options.max_datagrams_per_link = 3;
    options.dns_resolver = "127.0.0.1";
    options.dns_resolver_port = silent.local_endpoint().port();
    Session session(options);
    LogCapture logs;
    testing::run_task(datagrams_beside_the_stream(session, silent.release()));
    EXPECT_TRUE(logs.contains("[Gateway] Datagram of 35 bytes on stream=6 dropped: 3 of the link's "
                              "await their answer (1 dropped so far, 0 lines held back)"));
    EXPECT_TRUE(session.frames_of<mesh::TunnelIpPacket>(1).empty());
}

TEST(TunnelUdp, DropsPacketsItDoesNotForward) {
    Bytes short_udp = ip_packet(17, ip("127.0.0.1").to_v4(), 9, "");
    short_udp.resize(20);
    struct Case {
        const char* name;
        Bytes packet;
        std::string logged;  // empty: no line of its own
        std::size_t billed;  // UDP only once its datagram went out; other packets as they come
    };
    const Case cases[] = {
        {"19 bytes", Bytes(19, 0x45), "", 19},
        {"UDP shorter than its header", short_udp, "", 0},
        {"ICMP", ip_packet(1, ip("203.0.113.9").to_v4(), 0, "12345678"),
         "[Gateway] ICMP to 203.0.113.9 (28 bytes) — passthrough not implemented", 28},
        {"TCP", ip_packet(6, ip("127.0.0.1").to_v4(), 0, "x"),
         "[Gateway] Unknown IP protocol 6 — dropped", 21},
        {"refused destination", ip_packet(17, ip("10.0.0.1").to_v4(), 9999, "x"),
         "[Gateway] UDP to 10.0.0.1:9999 refused: destination address not allowed", 0},
        {"empty DNS query", ip_packet(17, ip("127.0.0.1").to_v4(), 53, ""), "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        LogCapture logs;
        testing::run_task(
            push_blocks_then_end(session, {frame(1, mesh::TunnelIpPacket{c.packet})}));
        EXPECT_TRUE(session.transport->link_sends().empty());
        auto messages = logs.messages();
        ASSERT_EQ(messages.size(), c.logged.empty() ? 3u : 4u);
        if (!c.logged.empty()) {
            EXPECT_EQ(messages[1], c.logged);
        }
        EXPECT_TRUE(messages.back().starts_with(fmt::format(
            "[Gateway] Client client-1 session ended: {} bytes total", c.billed)));
    }
}

// A DNS answer: header (id 0x1234, one question, `records` answers), the question for
// "example.test" A IN, then `records` A records that point back at the question's name.
Bytes dns_answer(std::size_t records) {
    Bytes out = {0x12,
                 0x34,
                 0x81,
                 0x80,
                 0,
                 1,
                 static_cast<std::uint8_t>(records >> 8),
                 static_cast<std::uint8_t>(records),
                 0,
                 0,
                 0,
                 1};
    const Bytes question = {7,   'e', 'x', 'a', 'm', 'p', 'l', 'e', 4,
                            't', 'e', 's', 't', 0,   0,   1,   0,   1};
    out.insert(out.end(), question.begin(), question.end());
    for (std::size_t i = 0; i < records; ++i) {
        const Bytes record = {0xC0, 12, 0, 1, 0,   1, 0,   0,
                              0,    60, 0, 4, 203, 0, 113, static_cast<std::uint8_t>(i)};
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

// The header and question of dns_answer, with TC set and no records.
Bytes truncated_dns_answer() {
    Bytes cut = dns_answer(0);
    cut[2] |= 0x02;
    cut[11] = 0;
    return cut;
}

TEST(TunnelUdp, TruncatedDnsAnswersKeepHeaderAndQuestionOnly) {
    const Bytes whole = dns_answer(50);
    Bytes forward_pointer = dns_answer(0);
    forward_pointer[12] = 0xC0;
    forward_pointer[13] = 40;
    Bytes bad_label = dns_answer(0);
    bad_label[12] = 0x47;
    struct Case {
        const char* name;
        Bytes answer;
        std::size_t limit;
        std::optional<Bytes> cut;
    };
    const Case cases[] = {
        {"records dropped, TC set", whole, 100, truncated_dns_answer()},
        {"exactly the limit", whole, 30, truncated_dns_answer()},
        {"question does not fit", whole, 29, std::nullopt},
        {"shorter than a header", Bytes(11, 0), 100, std::nullopt},
        {"question cut off", Bytes(whole.begin(), whole.begin() + 20), 100, std::nullopt},
        {"pointer forward", forward_pointer, 100, std::nullopt},
        {"reserved label type", bad_label, 100, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(truncate_dns_answer(c.answer, c.limit), c.cut);
    }
}

// Answers the first query with `answer` under the query's id.
asio::awaitable<void> answer_query(udp::socket& server, Bytes answer) {
    std::uint8_t buffer[512];
    udp::endpoint from;
    auto [ec, n] = co_await server.async_receive_from(asio::buffer(buffer), from,
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec || n < 2) co_return;
    answer[0] = buffer[0];
    answer[1] = buffer[1];
    auto [sent_ec, sent] = co_await server.async_send_to(asio::buffer(answer), from,
                                                         asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(sent_ec);
}

asio::awaitable<void> large_answers(LogCapture& logs) {
    auto executor = co_await asio::this_coro::executor;
    udp::socket resolver(executor, udp::endpoint(ip("127.0.0.1"), 0));
    udp::socket echo(executor, udp::endpoint(ip("127.0.0.1"), 0));
    TunnelOptions options = Session::loopback_options();
    options.dns_resolver = "127.0.0.1";
    options.dns_resolver_port = resolver.local_endpoint().port();
    Session session(options);
    session.transport->set_link_mdu(4200);  // room for 4096 bytes, not for 300 DNS records
    co_await start(session);

    const auto to = ip("127.0.0.1").to_v4();
    session.push(1, mesh::TunnelIpPacket{ip_packet(17, to, 53, "\x12\x34query")});
    co_await answer_query(resolver, dns_answer(300));
    EXPECT_TRUE(co_await session.wait_for<mesh::TunnelIpPacket>(1));
    // Not DNS: over 4096 bytes is dropped, 4096 itself passes.
    const auto port = echo.local_endpoint().port();
    session.push(2, mesh::TunnelIpPacket{ip_packet(17, to, port, "big")});
    co_await udp_answer_once(echo, std::string(4097, 'x'));
    session.push(3, mesh::TunnelIpPacket{ip_packet(17, to, port, "limit")});
    co_await udp_answer_once(echo, std::string(4096, 'y'));
    EXPECT_TRUE(co_await session.wait_for<mesh::TunnelIpPacket>(3));
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);

    auto dns = session.frames_of<mesh::TunnelIpPacket>(1);
    EXPECT_EQ(dns.size(), 1u);
    if (!dns.empty()) {
        EXPECT_EQ(dns[0].packet, truncated_dns_answer());
    }
    EXPECT_TRUE(session.frames_of<mesh::TunnelIpPacket>(2).empty());
    auto limit = session.frames_of<mesh::TunnelIpPacket>(3);
    EXPECT_EQ(limit.size(), 1u);
    if (!limit.empty()) {
        EXPECT_EQ(limit[0].packet.size(), 4096u);
    }
    EXPECT_EQ(session.gateway->oversized_udp_answers(), 1u);
    EXPECT_TRUE(logs.contains(fmt::format(
        "[Gateway] UDP answer of 4097 bytes from 127.0.0.1:{} is over the 4096-byte limit — "
        "dropped (1 dropped so far)",
        port)));
}

TEST(TunnelUdp, LargeAnswersAreTruncatedAsDnsOrDroppedWithACount) {
    LogCapture logs;
    testing::run_task(large_answers(logs));
}

// --- Invoices -------------------------------------------------------------------------------

asio::awaitable<void> idle_then_traffic(Session& session, Bytes packet) {
    co_await start(session, false, 10);
    co_await core::sleep_for(100ms);  // several periods without traffic
    EXPECT_TRUE(session.transport->link_sends().empty());
    session.push(1, mesh::TunnelIpPacket{packet});
    auto two = co_await session.transport->wait_for_link_sends(2, 5000ms);
    EXPECT_TRUE(two);
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

TEST(BandwidthBilling, InvoicesEveryPeriodOnceTrafficFlowed) {
    TunnelOptions options = Session::loopback_options();
    options.invoice_interval = 20ms;
    Session session(options);
    LogCapture logs;
    const Bytes icmp = ip_packet(1, ip("203.0.113.9").to_v4(), 0, "12345678");
    testing::run_task(idle_then_traffic(session, icmp));
    const auto sends = session.transport->link_sends();
    ASSERT_GE(sends.size(), 2u);
    for (const auto& sent : sends) {
        auto invoice = mesh::BandwidthInvoice::from_bytes(sent.data);
        ASSERT_TRUE(invoice);
        EXPECT_EQ(sent.data.size(), 144u);
        EXPECT_EQ(invoice->gateway_id, node_id);
        EXPECT_EQ(invoice->gateway_wallet, account);
        EXPECT_EQ(invoice->total_bytes, icmp.size());
        EXPECT_EQ(invoice->quon_rate_per_mb, 10u);
        EXPECT_EQ(invoice->amount, 0u);
        EXPECT_LE(invoice->session_start, invoice->timestamp);
        EXPECT_EQ(invoice->invoice_id, mesh::invoice_id(icmp.size(), invoice->timestamp));
    }
    EXPECT_TRUE(logs.contains("[Gateway] Client connected: client-1"));
    EXPECT_TRUE(logs.contains("[Gateway] Sending invoice to client-1 (28 bytes transferred)"));
}

asio::awaitable<void> traffic_in_dev_mode(Session& session) {
    co_await start(session, true, 10);
    session.push(1, mesh::TunnelIpPacket{ip_packet(1, ip("203.0.113.9").to_v4(), 0, "x")});
    co_await core::sleep_for(100ms);  // ten periods
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

TEST(BandwidthBilling, DevelopmentModeSendsNoInvoice) {
    TunnelOptions options = Session::loopback_options();
    options.invoice_interval = 10ms;
    Session session(options);
    LogCapture logs;
    testing::run_task(traffic_in_dev_mode(session));
    EXPECT_TRUE(session.transport->link_sends().empty());
    EXPECT_TRUE(logs.contains("session ended: 21 bytes total"));
}

asio::awaitable<void> fail_first_invoice(std::shared_ptr<FakeTransport> transport,
                                         std::shared_ptr<TunnelUsage> usage) {
    auto sender = std::make_shared<TunnelSender>(link_id, transport, usage);
    auto task = invoice_task(node_id, account, sender, usage, 10, 5ms);
    auto finished = co_await core::with_timeout(2s, std::move(task));
    EXPECT_TRUE(finished);
}

TEST(BandwidthBilling, StopsAtTheFirstFailedSend) {
    auto transport = std::make_shared<FakeTransport>(node_id);
    transport->push_link({link_id, client, "vesk.gateway.internet"});
    transport->fail_next(FakeTransport::Call::LinkSend, mesh::TransportError::other("gone"));
    auto usage = std::make_shared<TunnelUsage>(client, 1);
    usage->bytes_to_client = 5;
    testing::run_task(fail_first_invoice(transport, usage));
    ASSERT_EQ(transport->link_sends().size(), 1u);
    EXPECT_TRUE(transport->link_sends()[0].failed);
}

TEST(BandwidthBilling, AmountsCountWholeMebibytesAndSaturate) {
    struct Case {
        std::uint64_t from_client;
        std::uint64_t to_client;
        std::uint64_t rate;
        std::uint64_t total;
        std::uint64_t amount;
    };
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {1048575, 0, 10, 1048575, 0},
        {1048000, 576, 10, 1048576, 10},
        {10 * 1048576, 0, 0, 10 * 1048576, 0},
        {max - 5, 100, 1, max, max / 1048576},
        {max / 2, max / 2, 2000000, max - 1, max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        TunnelUsage usage(client, 1000);
        usage.bytes_from_client = c.from_client;
        usage.bytes_to_client = c.to_client;
        const auto invoice = build_invoice(node_id, account, usage, c.rate, 2000);
        EXPECT_EQ(invoice.total_bytes, c.total);
        EXPECT_EQ(invoice.amount, c.amount);
        EXPECT_EQ(invoice.session_start, 1000u);
        EXPECT_EQ(invoice.timestamp, 2000u);
    }
}

// --- Real forwarding inside a network namespace of the test's own --------------------------

// Brings lo up and gives it 198.51.100.1/24 and 203.0.113.1/24. An error text on failure.
std::optional<std::string> configure_namespace() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fmt::format("socket: {}", std::strerror(errno));
    auto fail = [fd](const char* what) {
        std::string text = fmt::format("{}: {}", what, std::strerror(errno));
        ::close(fd);
        return text;
    };
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) return fail("SIOCGIFFLAGS");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) return fail("SIOCSIFFLAGS");
    const std::pair<const char*, const char*> aliases[] = {{"lo:1", "198.51.100.1"},
                                                           {"lo:2", "203.0.113.1"}};
    for (const auto& [name, address] : aliases) {
        auto set = [&](unsigned long call, const char* text) {
            ifreq alias{};
            std::strncpy(alias.ifr_name, name, IFNAMSIZ - 1);
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(asio::ip::make_address_v4(text).to_uint());
            std::memcpy(&alias.ifr_addr, &in, sizeof in);
            return ::ioctl(fd, call, &alias) == 0;
        };
        if (!set(SIOCSIFADDR, address)) return fail("SIOCSIFADDR");
        if (!set(SIOCSIFNETMASK, "255.255.255.0")) return fail("SIOCSIFNETMASK");
    }
    ::close(fd);
    return std::nullopt;
}

// Runs `body` on a thread of its own inside a new network namespace (see configure_namespace);
// every socket the body opens on that thread lives there. The reason when that is not possible.
std::optional<std::string> in_network_namespace(const std::function<void()>& body) {
    auto netns = testing::NetNamespace::create();
    if (!netns) return "cannot make a network namespace (needs root)";
    return netns->run([&]() -> std::optional<std::string> {
        if (auto failed = configure_namespace()) {
            return "cannot configure the namespace's loopback: " + *failed;
        }
        body();
        return std::nullopt;
    });
}

bool in_documentation_ranges(const asio::ip::address& address) {
    if (!address.is_v4()) return false;
    const auto value = address.to_v4().to_uint();
    return (value >> 8) == (asio::ip::make_address_v4("198.51.100.0").to_uint() >> 8) ||
           (value >> 8) == (asio::ip::make_address_v4("203.0.113.0").to_uint() >> 8);
}

asio::awaitable<void> forward_to_outside_addresses(Session& session) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = loopback_acceptor(executor, "203.0.113.1");
    udp::socket echo(executor, udp::endpoint(ip("203.0.113.1"), 0));
    udp::socket resolver(executor, udp::endpoint(ip("198.51.100.1"), 53));
    co_await start(session);

    session.push(1, mesh::TunnelConnect{"203.0.113.1", acceptor.local_endpoint().port()});
    session.push(1, mesh::TunnelData{text_bytes("hello")});
    auto peer = co_await accept_one(acceptor);
    EXPECT_TRUE(peer.has_value());
    if (!peer) co_return;
    char got[5];
    auto [read_ec, read_n] =
        co_await asio::async_read(*peer, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(std::string(got, read_n), "hello");
    const std::string reply = "world";
    auto [write_ec, write_n] =
        co_await asio::async_write(*peer, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(write_ec);
    peer->close();
    auto closed = co_await session.wait_for<mesh::TunnelClose>(1);
    EXPECT_TRUE(closed);

    const auto outside = ip("203.0.113.1").to_v4();
    session.push(
        2, mesh::TunnelIpPacket{ip_packet(17, outside, echo.local_endpoint().port(), "ping")});
    co_await udp_answer_once(echo, "pong");
    auto ponged = co_await session.wait_for<mesh::TunnelIpPacket>(2);
    EXPECT_TRUE(ponged);

    session.push(3, mesh::TunnelIpPacket{ip_packet(17, outside, 53, "\x55\x66query")});
    co_await dns_server(resolver, 30);
    auto resolved = co_await session.wait_for<mesh::TunnelIpPacket>(3);
    EXPECT_TRUE(resolved);
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

TEST(TunnelNamespace, RelaysTcpUdpAndDnsToOutsideAddresses) {
    // Inside the namespace the documentation ranges stand in for the internet. The strict rule
    // counts them as not public, so the gateway here admits exactly those two ranges.
    Session session([] {
        TunnelOptions options;
        options.address_allowed = in_documentation_ranges;
        options.dns_resolver = "198.51.100.1";  // on the standard port 53
        return options;
    }());
    session.transport->set_link_mdu(9000);
    auto unavailable = in_network_namespace(
        [&session] { testing::run_task(forward_to_outside_addresses(session)); });
    if (unavailable) GTEST_SKIP() << *unavailable;
    auto data = session.frames_of<mesh::TunnelData>(1);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data, text_bytes("world"));
    auto pong = session.frames_of<mesh::TunnelIpPacket>(2);
    ASSERT_EQ(pong.size(), 1u);
    EXPECT_EQ(pong[0].packet, text_bytes("pong"));
    auto dns = session.frames_of<mesh::TunnelIpPacket>(3);
    ASSERT_EQ(dns.size(), 1u);
    EXPECT_EQ(dns[0].packet.size(), 30u);
}

// --- End to end: a client node, the gateway node and an "internet" host ------------------

// A fresh directory under /tmp, removed with the object.
class ScratchDir {
public:
    ScratchDir() {
        std::string name = (std::filesystem::temp_directory_path() / "vesk-tunnel-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

mesh::ReticulumConfig node_config(const std::filesystem::path& dir,
                                  std::vector<std::string> clients,
                                  std::optional<std::string> server) {
    mesh::ReticulumConfig config;
    config.transport_name = "TestVesk";
    config.tcp_clients = std::move(clients);
    config.tcp_server = std::move(server);
    config.identity_path = dir / "reticulum_identity.hex";
    return config;
}

// What the client node has read from its link so far, split by kind.
struct ClientView {
    std::vector<GatewayTunnelPayload> frames;
    std::vector<mesh::BandwidthInvoice> invoices;
};

// Reads the client node's link into `view` until the link ends.
asio::awaitable<void> read_client_link(std::shared_ptr<mesh::ReticulumTransport> client_node,
                                       std::string link, std::shared_ptr<ClientView> view,
                                       std::shared_ptr<std::mutex> mutex) {
    for (;;) {
        auto block = co_await client_node->link_receive(link);
        if (!block) co_return;
        std::scoped_lock lock(*mutex);
        if (auto frame_read = GatewayTunnelPayload::from_bytes(*block)) {
            view->frames.push_back(std::move(*frame_read));
        } else if (auto invoice = mesh::BandwidthInvoice::from_bytes(*block)) {
            view->invoices.push_back(std::move(*invoice));
        }
    }
}

asio::awaitable<Result<void, mesh::TransportError>> send_on(
    std::shared_ptr<mesh::ReticulumTransport> client_node, std::string link, Bytes bytes) {
    auto sent = co_await client_node->link_send(link, bytes);
    co_return sent;
}

// The bytes of every settlement line for `who` so far, added up.
std::uint64_t settled_bytes(const LogCapture& logs, const std::string& who) {
    const std::string prefix = "Gateway Settlement: Client " + who + " transferred ";
    std::uint64_t sum = 0;
    for (const auto& message : logs.messages()) {
        if (!message.starts_with(prefix)) continue;
        sum += std::stoull(message.substr(prefix.size()));
    }
    return sum;
}

// The gateway's announcements, acceptor with the real handler, and settlement, as gateway mode
// runs them, with intervals short enough to watch.
asio::awaitable<void> serve_gateway(std::shared_ptr<InternetGatewayService> service,
                                    std::string key) {
    using namespace asio::experimental::awaitable_operators;
    GatewayOptions options;
    auto announcing = announce_task(service, 100ms, std::move(key));
    auto accepting = link_acceptor_task(service, 10, false, options);
    auto settling = settlement_task(service, 100ms);
    co_await (std::move(announcing) && std::move(accepting) && std::move(settling));
}

// What a client's part of an end-to-end run gets: its node, its link to the gateway (already
// up at the gateway), and the "internet" host's TCP listener and DNS resolver.
struct TunnelWorld {
    LogCapture& logs;
    std::shared_ptr<mesh::ReticulumTransport> client_node;
    std::string link;
    tcp::acceptor& internet;
    udp::socket& resolver;
};
using ClientPart = std::function<asio::awaitable<void>(TunnelWorld&)>;

asio::awaitable<void> open_tunnel(LogCapture& logs,
                                  std::shared_ptr<mesh::ReticulumTransport> client_node,
                                  std::string hash, tcp::acceptor& internet, udp::socket& resolver,
                                  ClientPart part) {
    auto heard = [client_node, hash] { return client_node->knows_destination(hash); };
    auto was_heard = co_await eventually(heard, 20s);
    EXPECT_TRUE(was_heard);
    auto opened = co_await client_node->open_link(hash);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    // Frames sent before the link is up would be refused: wait for the gateway's side of it.
    // Both ends know the link by the same id, which is what the gateway names the client by.
    const std::string connected_line = "[Gateway] Client connected: " + opened->link_id;
    auto up = [&logs, connected_line] { return logs.contains(connected_line); };
    auto is_up = co_await eventually(up, 20s);
    EXPECT_TRUE(is_up);
    if (!is_up) co_return;
    TunnelWorld world{logs, client_node, opened->link_id, internet, resolver};
    co_await part(world);
    // A part that returned early leaves the link open and its readers waiting on it: the run
    // must end, and fail, rather than wait for them.
    auto closed = co_await client_node->close_link(world.link);
    (void)closed;  // closed by the part already
}

// A gateway node and a client node over loopback TCP; `part` is the client's doing.
asio::awaitable<void> tunnel_over_reticulum(LogCapture& logs, ClientPart part) {
    auto executor = co_await asio::this_coro::executor;
    auto internet = loopback_acceptor(executor, "203.0.113.1");
    udp::socket resolver(executor, udp::endpoint(ip("198.51.100.1"), 53));
    ScratchDir gateway_dir;
    ScratchDir client_dir;
    const std::optional<std::string> listen = std::string("127.0.0.1:0");
    auto gateway_config = node_config(gateway_dir.path(), {}, listen);
    auto gateway_node = co_await mesh::ReticulumTransport::create(gateway_config, executor);
    const auto port = gateway_node->tcp_server_port();
    EXPECT_TRUE(port);
    if (!port) co_return;
    const std::vector<std::string> hub = {"127.0.0.1:" + std::to_string(*port)};
    auto client_config = node_config(client_dir.path(), hub, std::nullopt);
    auto client_node = co_await mesh::ReticulumTransport::create(client_config, executor);

    // The gateway as the node runs it, with intervals short enough to watch.
    core::InternetGatewayConfig config;
    config.dev_mode = false;
    config.quon_rate_per_mb = 10;
    TunnelOptions tunnel;
    tunnel.address_allowed = in_documentation_ranges;
    tunnel.dns_resolver = "198.51.100.1";
    tunnel.invoice_interval = 50ms;
    tunnel.udp_timeout = 30s;  // far past the transport's pause: a wait for an answer would show
    auto service = InternetGatewayService::create(config, gateway_node, tunnel);
    // The destination's hash depends only on the identity and the name: learn it up front.
    auto registered = co_await gateway_node->register_destination(gateway_destination_name);
    EXPECT_TRUE(registered);
    if (!registered) co_return;
    service->gateway_active->store(true);
    auto gateway_side = serve_gateway(service, registered->key);
    auto client_side =
        open_tunnel(logs, client_node, registered->hash, internet, resolver, std::move(part));
    // The client's end ends the gateway's tasks too, so that nothing holds the nodes after.
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(client_side) || std::move(gateway_side));
}

// Runs `part` against a gateway node inside a network namespace of the test's own; the reason
// when no namespace can be made.
std::optional<std::string> run_tunnel(LogCapture& logs, ClientPart part) {
    return in_network_namespace(
        [&] { testing::run_task(tunnel_over_reticulum(logs, std::move(part))); });
}

// What the client's side saw: the link's id (the gateway bills under it) and its traffic.
struct TunnelRun {
    std::string link;
    std::uint64_t total = 0;
};

asio::awaitable<void> use_tunnel(TunnelWorld& world, TunnelRun& run) {
    auto executor = co_await asio::this_coro::executor;
    auto& logs = world.logs;
    auto client_node = world.client_node;
    const std::string link = world.link;
    run.link = link;
    auto& internet = world.internet;
    auto& resolver = world.resolver;
    auto view = std::make_shared<ClientView>();
    auto mutex = std::make_shared<std::mutex>();
    core::spawn(executor, "client_reader", read_client_link(client_node, link, view, mutex));
    auto seen = [view, mutex](std::function<bool(const ClientView&)> test) {
        return [view, mutex, test] {
            std::scoped_lock lock(*mutex);
            return test(*view);
        };
    };
    auto send = [client_node, link](Bytes bytes) {
        return send_on(client_node, link, std::move(bytes));
    };
    auto frames_with = [](std::uint64_t id, std::size_t index) {
        return [id, index](const ClientView& v) {
            std::size_t n = 0;
            for (const auto& f : v.frames) n += f.stream_id == id ? 1 : 0;
            return n > index;
        };
    };

    // A TCP stream: out, back, and closed by the far end.
    auto connecting =
        send(frame(1, mesh::TunnelConnect{"203.0.113.1", internet.local_endpoint().port()}));
    auto connect_sent = co_await std::move(connecting);
    EXPECT_TRUE(connect_sent) << connect_sent.error().message();
    auto peer = co_await accept_one(internet, 10s);
    EXPECT_TRUE(peer.has_value());
    if (!peer) co_return;
    auto hello = send(frame(1, mesh::TunnelData{text_bytes("hello")}));
    auto hello_sent = co_await std::move(hello);
    EXPECT_TRUE(hello_sent);
    std::array<char, 5> got{};
    auto [read_ec, read_n] =
        co_await asio::async_read(*peer, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(std::string(got.data(), read_n), "hello");
    const std::string reply = "world";
    auto [write_ec, write_n] =
        co_await asio::async_write(*peer, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(write_ec);
    peer->close();
    auto stream_done = seen(frames_with(1, 2));  // Connected, Data, Close
    auto relayed = co_await eventually(stream_done, 10s);
    EXPECT_TRUE(relayed);

    // A DNS query, answered by the resolver in the "internet".
    const Bytes query_packet = ip_packet(17, ip("203.0.113.1").to_v4(), 53, "\x55\x66query");
    auto asking = send(frame(2, mesh::TunnelIpPacket{query_packet}));
    auto asked = co_await std::move(asking);
    EXPECT_TRUE(asked);
    co_await dns_server(resolver, 30);
    auto dns_done = seen(frames_with(2, 0));
    auto resolved = co_await eventually(dns_done, 10s);
    EXPECT_TRUE(resolved);

    // Everything the link carried, as the gateway counts it.
    const std::uint64_t reply_frame =
        GatewayTunnelPayload{2, mesh::TunnelIpPacket{Bytes(30)}}.to_bytes().size();
    run.total = 5 + query_packet.size() + 5 + reply_frame;
    const std::uint64_t total = run.total;
    auto invoiced = [total](const ClientView& v) {
        for (const auto& invoice : v.invoices) {
            if (invoice.total_bytes == total) return true;
        }
        return false;
    };
    auto invoice_done = seen(invoiced);
    auto was_invoiced = co_await eventually(invoice_done, 10s);
    EXPECT_TRUE(was_invoiced);

    auto closed = co_await client_node->close_link(link);
    EXPECT_TRUE(closed);
    const std::string ended_line = fmt::format("session ended: {} bytes total", total);
    auto ended = [&logs, ended_line] { return logs.contains(ended_line); };
    auto has_ended = co_await eventually(ended, 10s);
    EXPECT_TRUE(has_ended);
    auto billed = [&logs, total, link] { return settled_bytes(logs, link) == total; };
    auto was_billed = co_await eventually(billed, 10s);
    EXPECT_TRUE(was_billed);
}

TEST(TunnelEndToEnd, AClientNodeReachesTheInternetThroughTheGatewayNodeAndIsBilled) {
    LogCapture logs;
    TunnelRun run;
    auto unavailable =
        run_tunnel(logs, [&run](TunnelWorld& world) { return use_tunnel(world, run); });
    if (unavailable) GTEST_SKIP() << *unavailable;
    EXPECT_GT(run.total, 0u);
    ASSERT_FALSE(run.link.empty());
    EXPECT_TRUE(logs.contains("Internet Gateway: Tunnel Link accepted from " + run.link));
    EXPECT_TRUE(logs.contains("[Gateway] Client connected: " + run.link));
    EXPECT_EQ(settled_bytes(logs, run.link), run.total);
}

// --- End to end: a slow side costs no byte ----------------------------------------------------

// Bytes that are not all alike, so that a hole or a repeat shows.
std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>(i * 131 + (i >> 11) + seed);
    }
    return out;
}

// Holds a reader or writer to about `rate` bytes per second: after `done` bytes, waits until
// the time they are due.
asio::awaitable<void> keep_to_rate(std::chrono::steady_clock::time_point started, std::size_t done,
                                   std::size_t rate) {
    const auto due = started + std::chrono::microseconds(done * 1'000'000 / rate);
    const auto now = std::chrono::steady_clock::now();
    if (due > now) co_await core::sleep_for(due - now);
}

// The far end of an upload: reads at about `rate` bytes/s until end of file or an error.
asio::awaitable<void> read_at_rate(tcp::socket& socket, std::size_t rate, std::string& out) {
    const auto started = std::chrono::steady_clock::now();
    std::array<char, 16384> buffer{};
    for (;;) {
        auto reading =
            socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto outcome = co_await core::with_timeout(20s, std::move(reading));
        if (!outcome) co_return;
        auto [ec, n] = *outcome;
        out.append(buffer.data(), n);
        if (ec) co_return;
        co_await keep_to_rate(started, out.size(), rate);
    }
}

// What the client has of one stream: its bytes, and how it ended.
struct StreamSeen {
    std::string data;
    bool connected = false;
    bool closed = false;      // a Close frame came
    bool link_ended = false;  // the link ended first
    std::vector<std::uint64_t> invoiced;  // the totals of the invoices that came
    // The first frame of every other stream, with the time it came.
    std::map<std::uint64_t, std::pair<GatewayTunnelPayload, std::chrono::steady_clock::time_point>>
        others;
};

// The client's side of one stream, read at about `rate` bytes/s until the link's end.
asio::awaitable<void> read_stream_at_rate(std::shared_ptr<mesh::ReticulumTransport> client_node,
                                          std::string link, std::uint64_t stream_id,
                                          std::size_t rate, std::shared_ptr<StreamSeen> seen) {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto block = co_await client_node->link_receive(link);
        if (!block) {
            seen->link_ended = true;
            co_return;
        }
        auto frame_read = GatewayTunnelPayload::from_bytes(*block);
        if (!frame_read) {
            if (auto invoice = mesh::BandwidthInvoice::from_bytes(*block)) {
                seen->invoiced.push_back(invoice->total_bytes);
            }
            continue;
        }
        if (frame_read->stream_id != stream_id) {
            seen->others.try_emplace(frame_read->stream_id, *frame_read,
                                     std::chrono::steady_clock::now());
            continue;
        }
        if (std::holds_alternative<mesh::TunnelConnected>(frame_read->command)) {
            seen->connected = true;
        } else if (auto* data = std::get_if<mesh::TunnelData>(&frame_read->command)) {
            seen->data.append(data->data.begin(), data->data.end());
            co_await keep_to_rate(started, seen->data.size(), rate);
        } else if (std::holds_alternative<mesh::TunnelClose>(frame_read->command)) {
            seen->closed = true;  // invoices may still come
        }
    }
}

// The client opens stream `id` to the "internet" host and reads it at `rate` into `seen`; the
// host's end of the connection.
asio::awaitable<std::optional<tcp::socket>> open_read_stream(TunnelWorld& world, std::uint64_t id,
                                                             std::size_t rate,
                                                             std::shared_ptr<StreamSeen> seen) {
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "client_reader",
                read_stream_at_rate(world.client_node, world.link, id, rate, seen));
    const Bytes connect =
        frame(id, mesh::TunnelConnect{"203.0.113.1", world.internet.local_endpoint().port()});
    auto asked = co_await world.client_node->link_send(world.link, connect);
    EXPECT_TRUE(asked);
    auto peer = co_await accept_one(world.internet, 20s);
    EXPECT_TRUE(peer.has_value());
    co_return peer;
}

// The gateway has invoiced `total` for the link; then the client's link is closed and the
// gateway says how much it counted for the link.
asio::awaitable<bool> session_total_is(TunnelWorld& world, std::uint64_t total,
                                       std::shared_ptr<StreamSeen> seen) {
    auto invoiced = [seen, total] {
        return std::find(seen->invoiced.begin(), seen->invoiced.end(), total) !=
               seen->invoiced.end();
    };
    EXPECT_TRUE(co_await eventually(invoiced, 20s)) << "never invoiced " << total;
    auto closed = co_await world.client_node->close_link(world.link);
    EXPECT_TRUE(closed);
    const std::string line = fmt::format("session ended: {} bytes total", total);
    auto ended = [&world, line] { return world.logs.contains(line); };
    auto said = co_await eventually(ended, 20s);
    co_return said;
}

// Sends `data` up stream `id` in Data frames of `body` bytes, then Close; stops at a failed send.
asio::awaitable<void> send_stream(std::shared_ptr<mesh::ReticulumTransport> client_node,
                                  std::string link, std::uint64_t id, const std::string& data,
                                  std::size_t body) {
    for (std::size_t at = 0; at < data.size(); at += body) {
        const auto piece = data.substr(at, body);
        const Bytes bytes = frame(id, mesh::TunnelData{Bytes(piece.begin(), piece.end())});
        auto sent = co_await client_node->link_send(link, bytes);
        EXPECT_TRUE(sent) << "at byte " << at << ": " << sent.error().message();
        if (!sent) co_return;
    }
    const Bytes close = frame(id, mesh::TunnelClose{});
    auto close_sent = co_await client_node->link_send(link, close);
    EXPECT_TRUE(close_sent);
}

constexpr std::size_t upload_size = 4'000'000;
constexpr std::size_t far_end_rate = 1'000'000;  // bytes/s

// `size` bytes up one stream to a far end that reads `rate` bytes/s: every byte, in order.
asio::awaitable<void> upload_to_a_slow_far_end(TunnelWorld& world, std::string& received,
                                               std::size_t size = upload_size,
                                               std::size_t rate = far_end_rate,
                                               std::uint64_t other_traffic = 0) {
    auto seen = std::make_shared<StreamSeen>();
    auto peer = co_await open_read_stream(world, 1, 1u << 30, seen);
    if (!peer) co_return;
    auto mdu = co_await world.client_node->link_mdu(world.link);
    EXPECT_TRUE(mdu);
    if (!mdu) co_return;
    const std::size_t body =
        std::min<std::size_t>(4096, *mdu - GatewayTunnelPayload::frame_overhead);

    const std::string sent = pattern(size, 1);
    using namespace asio::experimental::awaitable_operators;
    co_await (send_stream(world.client_node, world.link, 1, sent, body) &&
              read_at_rate(*peer, rate, received));
    EXPECT_FALSE(seen->closed) << "the gateway gave the stream up";
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the far end got other bytes than were sent";
    // Billed: exactly what the far end took, and what else went out.
    auto billed = co_await session_total_is(world, received.size() + other_traffic, seen);
    EXPECT_TRUE(billed);
}

TEST(TunnelEndToEnd, AnUploadToASlowFarEndArrivesWhole) {
    LogCapture logs;
    std::string received;
    auto unavailable = run_tunnel(logs, [&received](TunnelWorld& world) {
        return upload_to_a_slow_far_end(world, received);
    });
    if (unavailable) GTEST_SKIP() << *unavailable;
    EXPECT_EQ(received.size(), upload_size);
}

// Far slower: the upload outlasts many keep-alive intervals while the gateway's node holds the
// client's connection and nothing comes back, yet the client's link lives to the end.
TEST(TunnelEndToEnd, ASlowUploadWithNothingComingBackKeepsItsLink) {
    // Well past what the kernels and the stream's buffer hold at 100 kB/s.
    constexpr std::size_t size = 2'000'000;
    LogCapture logs;
    std::string received;
    auto unavailable = run_tunnel(logs, [&received](TunnelWorld& world) {
        return upload_to_a_slow_far_end(world, received, size, 100'000);
    });
    if (unavailable) GTEST_SKIP() << *unavailable;
    EXPECT_EQ(received.size(), size);
}

// Once the upload is well under way (the far end has some, the gateway holds much more for
// it), the client opens stream 2 and sends a DNS query as stream 3; the time until both were
// answered.
asio::awaitable<void> answered_beside(TunnelWorld& world, const std::string& received,
                                      const Bytes& query_packet, std::shared_ptr<StreamSeen> seen,
                                      std::chrono::milliseconds& answer_time) {
    auto under_way = [&received] { return received.size() >= 300'000; };
    auto was_under_way = co_await eventually(under_way, 60s);
    EXPECT_TRUE(was_under_way);
    const auto asked = std::chrono::steady_clock::now();
    const Bytes connect =
        frame(2, mesh::TunnelConnect{"203.0.113.1", world.internet.local_endpoint().port()});
    auto connect_sent = co_await world.client_node->link_send(world.link, connect);
    EXPECT_TRUE(connect_sent);
    const Bytes query = frame(3, mesh::TunnelIpPacket{query_packet});
    auto query_sent = co_await world.client_node->link_send(world.link, query);
    EXPECT_TRUE(query_sent);
    co_await dns_server(world.resolver, 30);
    auto side = co_await accept_one(world.internet, 20s);
    EXPECT_TRUE(side.has_value());
    auto both = [seen] { return seen->others.contains(2) && seen->others.contains(3); };
    auto both_came = co_await eventually(both, 60s);
    EXPECT_TRUE(both_came);
    if (!both_came) co_return;
    const auto last = std::max(seen->others.at(2).second, seen->others.at(3).second);
    answer_time = std::chrono::duration_cast<std::chrono::milliseconds>(last - asked);
    EXPECT_TRUE(std::holds_alternative<mesh::TunnelConnected>(seen->others.at(2).first.command));
}

// While 6 MB go up stream 1 to a far end that reads 100 kB/s, a new stream and a DNS query on
// the same link are answered; the upload arrives whole and is billed as the far end took it.
asio::awaitable<void> upload_beside_answered_streams(TunnelWorld& world, std::string& received,
                                                     std::chrono::milliseconds& answer_time) {
    constexpr std::size_t size = 6'000'000;
    auto seen = std::make_shared<StreamSeen>();
    auto peer = co_await open_read_stream(world, 1, 1u << 30, seen);
    if (!peer) co_return;
    auto mdu = co_await world.client_node->link_mdu(world.link);
    EXPECT_TRUE(mdu);
    if (!mdu) co_return;
    const std::size_t body =
        std::min<std::size_t>(4096, *mdu - GatewayTunnelPayload::frame_overhead);
    const Bytes query_packet = ip_packet(17, ip("203.0.113.1").to_v4(), 53, "\x55\x66query");
    const std::uint64_t reply_frame =
        GatewayTunnelPayload{3, mesh::TunnelIpPacket{Bytes(30)}}.to_bytes().size();

    const std::string sent = pattern(size, 3);
    using namespace asio::experimental::awaitable_operators;
    co_await (send_stream(world.client_node, world.link, 1, sent, body) &&
              read_at_rate(*peer, 100'000, received) &&
              answered_beside(world, received, query_packet, seen, answer_time));
    EXPECT_FALSE(seen->closed) << "the gateway gave the stream up";
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the far end got other bytes than were sent";
    auto billed =
        co_await session_total_is(world, received.size() + query_packet.size() + reply_frame, seen);
    EXPECT_TRUE(billed);
}

TEST(TunnelEndToEnd, ASixMegabyteUploadToASlowFarEndLeavesTheRestOfItsLinkAnswered) {
    LogCapture logs;
    std::string received;
    std::chrono::milliseconds answer_time{-1};
    auto unavailable = run_tunnel(logs, [&](TunnelWorld& world) {
        return upload_beside_answered_streams(world, received, answer_time);
    });
    if (unavailable) GTEST_SKIP() << *unavailable;
    EXPECT_EQ(received.size(), 6'000'000u);
    EXPECT_GE(answer_time.count(), 0);
    EXPECT_LT(answer_time, 5000ms) << "a Connect and a query waited behind the upload";
}

// Two DNS queries the resolver never answers go first; the upload behind them arrives whole,
// and each query costs only its own wait.
asio::awaitable<void> upload_beside_unanswered_queries(TunnelWorld& world, std::string& received) {
    const Bytes query_packet = ip_packet(17, ip("203.0.113.1").to_v4(), 53, "\x55\x66query");
    for (std::uint64_t id = 7; id <= 8; ++id) {
        const Bytes query = frame(id, mesh::TunnelIpPacket{query_packet});
        auto asked = co_await world.client_node->link_send(world.link, query);
        EXPECT_TRUE(asked);
    }
    std::array<char, 64> got{};
    for (int i = 0; i < 2; ++i) {
        auto receiving =
            world.resolver.async_receive(asio::buffer(got), asio::as_tuple(asio::use_awaitable));
        auto reached = co_await core::with_timeout(20s, std::move(receiving));
        EXPECT_TRUE(reached) << "query " << i << " never reached the resolver";
    }
    co_await upload_to_a_slow_far_end(world, received, upload_size, 8 * far_end_rate,
                                      2 * query_packet.size());
}

TEST(TunnelEndToEnd, AnUploadBesideUnansweredQueriesArrivesWhole) {
    LogCapture logs;
    std::string received;
    auto unavailable = run_tunnel(logs, [&received](TunnelWorld& world) {
        return upload_beside_unanswered_queries(world, received);
    });
    if (unavailable) GTEST_SKIP() << *unavailable;
    EXPECT_EQ(received.size(), upload_size);
}

// Client b links to the gateway, through the same hub, once client a's slow upload is well
// under way, and uploads at full speed.
asio::awaitable<void> a_second_client_beside(LogCapture& logs,
                                             std::shared_ptr<mesh::ReticulumTransport> b,
                                             std::string hash, tcp::acceptor& internet,
                                             udp::socket& resolver, const std::string& slow_got,
                                             std::string& fast_got) {
    auto under_way = [&slow_got] { return slow_got.size() >= 300'000; };
    auto was_under_way = co_await eventually(under_way, 60s);
    EXPECT_TRUE(was_under_way);
    co_await open_tunnel(logs, b, std::move(hash), internet, resolver, [&fast_got](TunnelWorld& w) {
        return upload_to_a_slow_far_end(w, fast_got, 2'000'000, 1u << 30);
    });
}

// A hub node; the gateway node and two client nodes are its TCP clients, so that both clients'
// links to the gateway share the hub's one connection to it.
asio::awaitable<void> two_clients_through_a_hub(LogCapture& logs, std::string& slow_got,
                                                std::string& fast_got) {
    auto executor = co_await asio::this_coro::executor;
    auto internet = loopback_acceptor(executor, "203.0.113.1");
    udp::socket resolver(executor, udp::endpoint(ip("198.51.100.1"), 53));
    ScratchDir hub_dir;
    ScratchDir gateway_dir;
    ScratchDir a_dir;
    ScratchDir b_dir;
    const std::optional<std::string> listen = std::string("127.0.0.1:0");
    auto hub = co_await mesh::ReticulumTransport::create(node_config(hub_dir.path(), {}, listen),
                                                         executor);
    const auto port = hub->tcp_server_port();
    EXPECT_TRUE(port);
    if (!port) co_return;
    const std::vector<std::string> to_hub = {"127.0.0.1:" + std::to_string(*port)};
    auto gateway_node = co_await mesh::ReticulumTransport::create(
        node_config(gateway_dir.path(), to_hub, std::nullopt), executor);
    auto a = co_await mesh::ReticulumTransport::create(
        node_config(a_dir.path(), to_hub, std::nullopt), executor);
    auto b = co_await mesh::ReticulumTransport::create(
        node_config(b_dir.path(), to_hub, std::nullopt), executor);

    core::InternetGatewayConfig config;
    config.dev_mode = false;
    config.quon_rate_per_mb = 10;
    TunnelOptions tunnel;
    tunnel.address_allowed = in_documentation_ranges;
    tunnel.dns_resolver = "198.51.100.1";
    tunnel.invoice_interval = 50ms;
    auto service = InternetGatewayService::create(config, gateway_node, tunnel);
    auto registered = co_await gateway_node->register_destination(gateway_destination_name);
    EXPECT_TRUE(registered);
    if (!registered) co_return;
    service->gateway_active->store(true);
    auto gateway_side = serve_gateway(service, registered->key);
    auto slow = open_tunnel(logs, a, registered->hash, internet, resolver,
                            [&slow_got](TunnelWorld& w) {
                                return upload_to_a_slow_far_end(w, slow_got, 3'000'000, 100'000);
                            });
    auto fast = a_second_client_beside(logs, b, registered->hash, internet, resolver, slow_got,
                                       fast_got);
    using namespace asio::experimental::awaitable_operators;
    co_await ((std::move(slow) && std::move(fast)) || std::move(gateway_side));
}

TEST(TunnelEndToEnd, BehindOneHubASlowUploadLeavesAnotherClientItsLinkAndItsSpeed) {
    LogCapture logs;
    std::string slow_got;
    std::string fast_got;
    auto unavailable = in_network_namespace([&] {
        testing::run_task(two_clients_through_a_hub(logs, slow_got, fast_got));
    });
    if (unavailable) GTEST_SKIP() << *unavailable;
    EXPECT_EQ(fast_got.size(), 2'000'000u);
    EXPECT_EQ(slow_got.size(), 3'000'000u);
}

// Many times what the TCP interface's 1 MiB queue and the client's link channel hold, yet small
// enough for a sanitizer build to carry in seconds.
constexpr std::size_t download_size = 32u << 20;
constexpr std::size_t slow_client_rate = 8u << 20;  // bytes/s

// A far end that sends as fast as the gateway takes it, to a client that reads slowly.
asio::awaitable<void> download_to_a_slow_client(TunnelWorld& world,
                                                std::shared_ptr<StreamSeen> seen) {
    auto peer = co_await open_read_stream(world, 2, slow_client_rate, seen);
    if (!peer) co_return;
    const std::string sent = pattern(download_size, 2);
    auto [ec, n] =
        co_await asio::async_write(*peer, asio::buffer(sent), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
    peer->shutdown(tcp::socket::shutdown_send);
    auto done = [seen] { return seen->closed || seen->link_ended; };
    auto finished = co_await eventually(done, 120s);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(seen->closed) << "the stream's end never reached the client";
    EXPECT_EQ(seen->data.size(), sent.size());
    EXPECT_TRUE(seen->data == sent) << "the client got other bytes than the far end sent";
    // Billed: exactly what the client was handed.
    auto billed = co_await session_total_is(world, seen->data.size(), seen);
    EXPECT_TRUE(billed);
}

TEST(TunnelEndToEnd, ADownloadToASlowClientArrivesWhole) {
    LogCapture logs;
    auto seen = std::make_shared<StreamSeen>();
    auto unavailable = run_tunnel(
        logs, [seen](TunnelWorld& world) { return download_to_a_slow_client(world, seen); });
    if (unavailable) GTEST_SKIP() << *unavailable;
    EXPECT_EQ(seen->data.size(), download_size);
}

// --- A slow far end beside the rest of its link --------------------------------------------

// The far end of an upload: reads at about `rate` bytes/s (which may be changed meanwhile)
// until its connection ends; how it ended and what it read.
struct FarEndRead {
    std::atomic<std::size_t> rate;
    std::atomic<std::size_t> bytes{0};
    boost::system::error_code ended;
    std::atomic<bool> done{false};
};

asio::awaitable<void> read_slowly(std::shared_ptr<tcp::socket> socket,
                                  std::shared_ptr<FarEndRead> read) {
    std::array<char, 4096> buffer{};
    for (;;) {
        auto reading =
            socket->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto outcome = co_await core::with_timeout(60s, std::move(reading));
        if (!outcome) break;
        auto [ec, n] = *outcome;
        read->bytes += n;
        if (ec) {
            read->ended = ec;
            break;
        }
        co_await core::sleep_for(std::chrono::microseconds(n * 1'000'000 / read->rate.load()));
    }
    read->done = true;
}

// Time from now until `condition` holds (at most `limit`).
asio::awaitable<std::chrono::milliseconds> time_until(std::function<bool()> condition,
                                                       std::chrono::milliseconds limit) {
    const auto began = std::chrono::steady_clock::now();
    co_await eventually(std::move(condition), limit);
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
}

// Stream 1 uploads far more than a stream may hold to a far end that reads 4 kB/s; a new
// stream and a DNS query sent behind the upload are answered at once, the slow stream alone
// ends, and the new stream carries data.
asio::awaitable<void> slow_upload_beside_the_link(Session& session, int resolver_fd,
                                                  std::chrono::milliseconds& answer_time) {
    auto executor = co_await asio::this_coro::executor;
    udp::socket resolver(executor, udp::v4(), resolver_fd);
    auto slow = loopback_acceptor(executor);
    auto side = loopback_acceptor(executor);
    co_await start(session);
    session.push(1, mesh::TunnelConnect{"127.0.0.1", slow.local_endpoint().port()});
    auto slow_peer = co_await accept_one(slow);
    EXPECT_TRUE(slow_peer.has_value());
    if (!slow_peer) co_return;
    auto far_end = std::make_shared<FarEndRead>();
    far_end->rate = 4000;
    core::spawn(executor, "far_end",
                read_slowly(std::make_shared<tcp::socket>(std::move(*slow_peer)), far_end));
    const std::size_t upload = session.gateway->options().stream_buffer_bytes + (2u << 20);
    for (std::size_t sent = 0; sent < upload; sent += 32768) {
        session.push(1, mesh::TunnelData{Bytes(32768, 0x5A)});
    }
    session.push(2, mesh::TunnelConnect{"127.0.0.1", side.local_endpoint().port()});
    session.push(3, mesh::TunnelIpPacket{ip_packet(17, ip("127.0.0.1").to_v4(), 53, "\x12\x34q")});
    core::spawn(executor, "resolver", dns_server(resolver, 40));
    auto both = [&session] {
        return !answer_on(*session.transport, link_id, 2).empty() &&
               !session.frames_of<mesh::TunnelIpPacket>(3).empty();
    };
    answer_time = co_await time_until(both, 60s);
    EXPECT_EQ(answer_on(*session.transport, link_id, 2), "connected");
    EXPECT_EQ(session.frames_of<mesh::TunnelIpPacket>(3).size(), 1u);

    // The slow stream alone ends: the client is told why, its far end is reset (which it sees
    // once it has read what its socket still holds).
    auto slow_ended = [&session] { return !end_of(session.frames(), 1).empty(); };
    EXPECT_TRUE(co_await eventually(slow_ended, 20s));
    EXPECT_TRUE(end_of(session.frames(), 1).starts_with("Far end too slow: "))
        << end_of(session.frames(), 1);
    far_end->rate = 1u << 30;
    auto reset = [far_end] { return far_end->done.load(); };
    EXPECT_TRUE(co_await eventually(reset, 20s));
    EXPECT_EQ(far_end->ended, asio::error::connection_reset) << far_end->ended.message();
    EXPECT_GT(session.gateway->dropped_data_frames(), 0u) << "Data behind the end, dropped";

    auto side_peer = co_await accept_one(side);
    EXPECT_TRUE(side_peer.has_value());
    if (!side_peer) co_return;
    session.push(2, mesh::TunnelData{text_bytes("beside")});
    session.push(2, mesh::TunnelClose{});
    EXPECT_EQ(co_await read_to_end(*side_peer, 20000ms), "beside");
    EXPECT_FALSE(was_closed(*session.transport, link_id)) << "the link stands";
    auto ended = co_await finish(session);
    EXPECT_TRUE(ended);
}

TEST(TunnelStreams, AnUploadToAFarEndTooSlowForItEndsAloneAndTheRestOfTheLinkIsAnswered) {
    asio::io_context context;
    udp::socket resolver(context, udp::endpoint(ip("127.0.0.1"), 0));
    TunnelOptions options = Session::loopback_options();
    options.dns_resolver = "127.0.0.1";
    options.dns_resolver_port = resolver.local_endpoint().port();
    Session session(options);
    session.transport->set_link_mdu(4116);
    LogCapture logs;
    std::chrono::milliseconds answer_time{};
    testing::run_task(slow_upload_beside_the_link(session, resolver.release(), answer_time));
    EXPECT_LT(answer_time, 1000ms) << "a Connect and a query behind the upload waited";
    EXPECT_EQ(session.gateway->buffer_budget().used->load(), 0u) << "the buffers gave back";
}

}  // namespace
}  // namespace vesk::network
