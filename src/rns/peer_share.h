#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>

namespace vesk::rns {

// The address a peer is counted under: IPv4-mapped IPv6 addresses (a "::" listener's IPv4
// peers) as IPv4, so they share the IPv4 prefix of their neighbours.
boost::asio::ip::address peer_address(const boost::asio::ip::address& address);

// The network a peer shares with its neighbours, counted as one for fair shares: the /24 of
// an IPv4 address, the /64 of an IPv6 one (one site's allocation).
boost::asio::ip::address peer_prefix(const boost::asio::ip::address& address);

// peer_prefix of an address text; empty when the text is not an address.
std::string peer_prefix_text(std::string_view address);

}  // namespace vesk::rns
