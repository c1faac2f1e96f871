#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "core/bytes.h"
#include "network/gateway/tunnel_gateway.h"

namespace vesk::network {

// Forwards the UDP datagram in one IPv4 packet of the client (DNS to the resolver, other ports
// to the packet's destination when the address rule allows it) and sends the answer's payload
// back as an IpPacket frame under `stream_id`. Other protocols are logged and dropped. Every
// failure drops the packet. Called by the link task; returns when the reply is sent or dropped.
boost::asio::awaitable<void> handle_ip_packet(std::shared_ptr<TunnelLink> link,
                                              std::uint64_t stream_id, Bytes packet);

}  // namespace vesk::network
