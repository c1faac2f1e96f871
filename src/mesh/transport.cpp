/*
 * Covers what every mesh transport shares: hash text conversion, error texts, a peek at an
 * envelope's message type, and default answers for MeshTransport's optional link queries. The
 * defaults are chained through virtual calls: await_link_delivered asks await_link_established,
 * which asks link_mdu, and link_bytes_delivered asks link_bytes_sent, so overriding one also
 * changes those built on it. The coroutines at the end poll any_interface_online, and the
 * unlimited wait is built from the limited one.
 */
#include "mesh/transport.h"

#include <fmt/format.h>

#include "core/runtime.h"
#include "rns/peer_share.h"

#include <stdexcept>
#include <utility>

namespace vesk::mesh {

namespace {

// Returns int so that -1 can mark a non-hex character beside the valid results 0 to 15.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string remote_network(std::string_view remote) {
    auto prefix = rns::peer_prefix_text(remote);
    return prefix.empty() ? std::string(remote) : prefix;
}

std::optional<HashBytes> parse_hash_text(std::string_view text) {
    // Checked before the loop, which reads up to index 31 without further bounds checks.
    if (text.size() < 2 * hash_length) return std::nullopt;
    HashBytes hash{};
    for (std::size_t i = 0; i < hash_length; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
        hash[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return hash;
}

std::string hash_text(const HashBytes& hash) { return core::to_hex(hash); }

TransportError::TransportError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)) {}

TransportError TransportError::no_route(std::string destination_hash) {
    return {Kind::NoRoute, std::move(destination_hash)};
}
TransportError TransportError::link_failed(std::string reason) {
    return {Kind::LinkFailed, std::move(reason)};
}
// The empty detail makes two timeouts compare equal, since equality covers kind and detail.
TransportError TransportError::timeout() { return {Kind::Timeout, {}}; }
TransportError TransportError::channel_closed() { return {Kind::ChannelClosed, {}}; }
TransportError TransportError::other(std::string reason) {
    return {Kind::Other, std::move(reason)};
}

std::string TransportError::message() const {
    switch (kind_) {
    case Kind::NoRoute: return fmt::format("No route to {}", detail_);
    case Kind::LinkFailed: return fmt::format("Link failed: {}", detail_);
    case Kind::Timeout: return "Transport timeout";
    case Kind::ChannelClosed: return "Internal channel closed";
    case Kind::Other: return fmt::format("Transport error: {}", detail_);
    }
    throw std::logic_error("unknown TransportError kind");
}

std::optional<std::uint32_t> envelope_message_type(ByteView packet) {
    // The whole 13-byte header must be there although only bytes 1 to 4 are read.
    constexpr std::size_t header_length = 1 + 4 + 8;
    if (packet.size() < header_length) return std::nullopt;
    // Each byte is widened before its shift, so a high byte of 0x80 or more cannot overflow a
    // signed int. Bytes 05 01 00 00 give 261.
    return static_cast<std::uint32_t>(packet[1]) | static_cast<std::uint32_t>(packet[2]) << 8 |
           static_cast<std::uint32_t>(packet[3]) << 16 |
           static_cast<std::uint32_t>(packet[4]) << 24;
}

boost::asio::awaitable<Result<void, TransportError>> MeshTransport::await_link_established(
    std::string_view link_id, std::chrono::steady_clock::duration limit) {
    (void)limit;
    // Only the success of link_mdu counts here; the size itself is dropped, and no time is spent
    // that `limit` could bound.
    auto mdu = co_await link_mdu(link_id);
    if (!mdu) co_return unexpected(mdu.error());
    co_return Result<void, TransportError>{};
}

boost::asio::awaitable<Result<void, TransportError>> MeshTransport::await_link_delivered(
    std::string_view link_id, std::chrono::steady_clock::duration limit) {
    co_return co_await await_link_established(link_id, limit);
}

std::optional<std::uint64_t> MeshTransport::link_bytes_sent(std::string_view link_id) const {
    (void)link_id;
    return std::nullopt;
}

std::optional<std::uint64_t> MeshTransport::link_bytes_delivered(std::string_view link_id) const {
    return link_bytes_sent(link_id);
}

std::optional<std::chrono::steady_clock::time_point> MeshTransport::link_last_heard(
    std::string_view link_id) const {
    (void)link_id;
    return std::nullopt;
}

boost::asio::awaitable<bool> wait_until_online(const MeshTransport& transport,
                                               std::chrono::steady_clock::duration limit) {
    // Interfaces tell nobody when they come up, so look often: a connection takes longer.
    constexpr auto poll = std::chrono::milliseconds(50);
    // Fixed once, so the polls cannot stretch the limit. `transport` is held by reference across
    // each sleep and must outlive the coroutine.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!transport.any_interface_online()) {
        // Tested after the interface check, so a zero limit still finds an interface that is
        // already up. The answer can come one poll late: a limit of 120 ms ends at about 150 ms.
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await core::sleep_for(poll);
    }
    co_return true;
}

boost::asio::awaitable<void> wait_for_first_interface(const MeshTransport& transport,
                                                      std::chrono::steady_clock::duration patience,
                                                      std::function<void()> still_waiting) {
    auto online = co_await wait_until_online(transport, patience);
    if (online) co_return;
    // An empty function is allowed and simply skips the notice.
    if (still_waiting) still_waiting();
    // Ten years at a time: the deadline must stay within the clock's range.
    constexpr auto a_long_time = std::chrono::hours(24 * 365 * 10);
    for (;;) {
        online = co_await wait_until_online(transport, a_long_time);
        if (online) co_return;
    }
}

}  // namespace vesk::mesh
