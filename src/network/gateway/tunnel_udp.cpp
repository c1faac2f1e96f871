#include "network/gateway/tunnel_udp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <optional>

#include "core/log.h"
#include "core/rate_limited_log.h"
#include "core/runtime.h"
#include "mesh/transport.h"
#include "mesh/zmp.h"

namespace vesk::network {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

const core::Logger logger{"network::tunnel_gateway"};

// Answers are received whole: a datagram cannot be longer than this.
constexpr std::size_t max_datagram = 65'535;
constexpr std::size_t udp_answer_limit = 4096;
constexpr std::size_t dns_header_size = 12;
constexpr std::uint8_t protocol_icmp = 1;
constexpr std::uint8_t protocol_udp = 17;

// One datagram into `buffer` (cut to its size), or nullopt on a receive error.
asio::awaitable<std::optional<std::size_t>> receive_one(udp::socket& socket, Bytes& buffer) {
    auto [ec, n] =
        co_await socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return n;
}

// A fresh socket on any free port, connected to `peer` so that only the peer's datagrams
// arrive on it; nullopt when any step fails.
std::optional<udp::socket> connected_socket(const asio::any_io_executor& executor,
                                            const udp::endpoint& peer) {
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(peer.protocol(), ec);
    if (!ec) socket.bind(udp::endpoint(peer.protocol(), 0), ec);
    if (!ec) socket.connect(peer, ec);
    if (ec) return std::nullopt;
    return socket;
}

// Called once the datagram went out, before its answer is awaited.
using SentHook = std::function<void()>;

// Sends `payload` to `peer` and returns the first answer from it, whole.
asio::awaitable<std::optional<Bytes>> exchange(udp::endpoint peer, ByteView payload,
                                               std::chrono::steady_clock::duration timeout,
                                               SentHook on_sent) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = connected_socket(executor, peer);
    if (!socket) co_return std::nullopt;
    auto [ec, n] = co_await socket->async_send(asio::buffer(payload.data(), payload.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    on_sent();
    Bytes buffer(max_datagram);
    auto receiving = receive_one(*socket, buffer);
    auto received = co_await core::with_timeout(timeout, std::move(receiving));
    if (!received || !*received) co_return std::nullopt;
    buffer.resize(**received);
    co_return buffer;
}

// `dns`: an answer too large for the link goes in its truncated form.
asio::awaitable<void> send_reply(const TunnelLink& link, std::uint64_t stream_id, Bytes answer,
                                 bool dns) {
    auto mdu = co_await link.transport->link_mdu(link.link_id);
    if (!mdu) co_return;
    const std::size_t overhead = mesh::GatewayTunnelPayload::frame_overhead;
    const std::size_t room = *mdu > overhead ? *mdu - overhead : 0;
    if (dns && answer.size() > room) {
        auto cut = truncate_dns_answer(answer, room);
        if (!cut) {
            logger.debug(
                "[Gateway] DNS answer of {} bytes does not fit the link ({} bytes) — "
                "dropped",
                answer.size(), *mdu);
            co_return;
        }
        logger.debug("[Gateway] DNS answer of {} bytes sent truncated ({} bytes, TC set)",
                     answer.size(), cut->size());
        answer = std::move(*cut);
    }
    const mesh::GatewayTunnelPayload frame{stream_id, mesh::TunnelIpPacket{std::move(answer)}};
    const Bytes bytes = frame.to_bytes();
    if (bytes.size() > *mdu) {
        // A datagram cannot be split, and a cut one is corrupt.
        logger.debug("[Gateway] UDP answer of {} bytes does not fit the link ({} bytes) — dropped",
                     bytes.size() - mesh::GatewayTunnelPayload::frame_overhead, *mdu);
        co_return;
    }
    // Billed only once it has left the node.
    auto sent = co_await link.sender->send(bytes, bytes.size());
    (void)sent;
}

std::uint16_t read_be16(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

std::optional<Bytes> truncate_dns_answer(ByteView answer, std::size_t limit) {
    if (answer.size() < dns_header_size) return std::nullopt;
    const std::size_t questions = std::size_t{answer[4]} << 8 | answer[5];
    std::size_t at = dns_header_size;
    for (std::size_t q = 0; q < questions; ++q) {
        for (;;) {
            if (at >= answer.size()) return std::nullopt;
            const std::uint8_t length = answer[at];
            if (length == 0) {
                ++at;
                break;
            }
            if ((length & 0xC0) == 0xC0) {
                if (at + 2 > answer.size()) return std::nullopt;
                // A pointer must reach back into what is kept, or the cut message is corrupt.
                const std::size_t target = std::size_t{length & 0x3Fu} << 8 | answer[at + 1];
                if (target >= at) return std::nullopt;
                at += 2;
                break;
            }
            if ((length & 0xC0) != 0) return std::nullopt;
            at += 1 + std::size_t{length};
        }
        if (at + 4 > answer.size()) return std::nullopt;
        at += 4;  // type and class
    }
    if (at > limit) return std::nullopt;
    Bytes cut(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(at));
    cut[2] |= 0x02;  // TC
    std::fill(cut.begin() + 6, cut.begin() + 12, std::uint8_t{0});
    return cut;
}

// forward_dns_query, with `on_sent` called once the query went out.
asio::awaitable<std::optional<Bytes>> dns_exchange(Bytes message, const TunnelOptions& options,
                                                   SentHook on_sent) {
    // Too short to carry an id, so no answer could be matched to it.
    if (message.size() < 2) co_return std::nullopt;
    boost::system::error_code ec;
    const auto resolver = asio::ip::make_address(options.dns_resolver, ec);
    if (ec) co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    auto socket = connected_socket(executor, udp::endpoint(resolver, options.dns_resolver_port));
    if (!socket) co_return std::nullopt;
    auto [send_ec, sent_bytes] =
        co_await socket->async_send(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    if (send_ec) co_return std::nullopt;
    on_sent();

    // Answers with another id are not ours (late answers, spoofing): wait on for ours.
    const auto deadline = std::chrono::steady_clock::now() + options.udp_timeout;
    Bytes buffer(max_datagram);
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        auto receiving = receive_one(*socket, buffer);
        auto received = co_await core::with_timeout(left, std::move(receiving));
        if (!received || !*received) break;
        const std::size_t n = **received;
        if (n >= 2 && buffer[0] == message[0] && buffer[1] == message[1]) {
            logger.debug("[Gateway] DNS response: {} bytes", n);
            buffer.resize(n);
            co_return buffer;
        }
        logger.debug("[Gateway] DNS answer with a foreign id dropped ({} bytes)", n);
    }
    // A query whose link ended meanwhile was cancelled: nobody waits for it any more.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    // A client can send queries that are never answered at will.
    static core::RateLimitedLog timeout_lines{std::chrono::seconds(10), 5};
    if (timeout_lines.allow()) {
        if (const auto held = timeout_lines.held_back(); held > 0) {
            logger.warn("[Gateway] {} \"DNS query timeout\" line(s) held back", held);
        }
        logger.warn("[Gateway] DNS query timeout");
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<Bytes>> forward_dns_query(Bytes message,
                                                        const TunnelOptions& options) {
    auto answer = co_await dns_exchange(std::move(message), options, [] {});
    co_return answer;
}

asio::awaitable<void> handle_ip_packet(std::shared_ptr<TunnelLink> link, std::uint64_t stream_id,
                                       Bytes packet) {
    // UDP is billed only once its datagram went out (below): a refused one costs nothing.
    const std::size_t packet_size = packet.size();
    if (packet_size < 20 || packet[9] != protocol_udp) {
        link->usage->bytes_from_client.fetch_add(packet_size);
    }
    if (packet.size() < 20) co_return;
    const std::uint8_t protocol = packet[9];
    const asio::ip::address_v4 destination(
        asio::ip::address_v4::bytes_type{packet[16], packet[17], packet[18], packet[19]});
    if (protocol == protocol_icmp) {
        logger.debug("[Gateway] ICMP to {} ({} bytes) — passthrough not implemented",
                     destination.to_string(), packet.size());
        co_return;
    }
    if (protocol != protocol_udp) {
        logger.debug("[Gateway] Unknown IP protocol {} — dropped", protocol);
        co_return;
    }
    const std::size_t header = 4 * std::size_t{packet[0] & 0x0Fu};
    if (packet.size() < header + 8) co_return;
    const std::uint16_t port = read_be16(packet, header + 2);
    Bytes payload(packet.begin() + static_cast<std::ptrdiff_t>(header + 8), packet.end());

    const auto& options = link->gateway->options();
    std::optional<Bytes> answer;
    const bool dns = port == 53;
    // Billed as it goes out, whether or not an answer comes.
    auto bill = [usage = link->usage, packet_size] {
        usage->bytes_from_client.fetch_add(packet_size);
    };
    if (dns) {
        auto resolved = co_await dns_exchange(std::move(payload), options, bill);
        answer = std::move(resolved);
    } else {
        if (!options.address_allowed(asio::ip::address(destination))) {
            logger.debug("[Gateway] UDP to {}:{} refused: destination address not allowed",
                         destination.to_string(), port);
            co_return;
        }
        const udp::endpoint peer(destination, port);
        auto exchanging = exchange(peer, payload, options.udp_timeout, bill);
        auto answered = co_await std::move(exchanging);
        if (answered && answered->size() > udp_answer_limit) {
            const std::uint64_t dropped = link->gateway->count_oversized_udp_answer();
            logger.warn(
                "[Gateway] UDP answer of {} bytes from {}:{} is over the {}-byte limit — dropped "
                "({} dropped so far)",
                answered->size(), destination.to_string(), port, udp_answer_limit, dropped);
            co_return;
        }
        answer = std::move(answered);
    }
    if (answer) co_await send_reply(*link, stream_id, std::move(*answer), dns);
}

}  // namespace vesk::network
