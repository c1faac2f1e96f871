/*
 * Turns a peer's address, or its text, into a network key by unwrapping mapped IPv4 and then
 * zeroing the host part.
 */
#include "rns/peer_share.h"

#include <string>

namespace vesk::rns {

namespace ip = boost::asio::ip;

ip::address peer_address(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

ip::address peer_prefix(const ip::address& address) {
    // Mapped addresses start with eight zero bytes, so without this unwrapping they would all fall
    // into one /64.
    const ip::address peer = peer_address(address);
    if (peer.is_v4()) return ip::address_v4(peer.to_v4().to_uint() & 0xFFFFFF00u);
    auto bytes = peer.to_v6().to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    // The bytes carry no scope id, so the result has none.
    return ip::address_v6(bytes);
}

std::string peer_prefix_text(std::string_view address) {
    boost::system::error_code ec;
    const auto parsed = ip::make_address(std::string(address), ec);
    if (ec) return {};
    return peer_prefix(parsed).to_string();
}

}  // namespace vesk::rns
