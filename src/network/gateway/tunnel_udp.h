#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/bytes.h"
#include "network/gateway/tunnel_gateway.h"

namespace vesk::network {

// Forwards the UDP datagram in one IPv4 packet of the client (DNS to the resolver, other ports
// to the packet's destination when the address rule allows it) and sends the answer's payload
// back as an IpPacket frame under `stream_id`. Other protocols are logged and dropped. Every
// failure drops the packet. A DNS answer too large for the link goes as its truncated form
// (below); any other answer over 4096 bytes is dropped with a counted warn line. A datagram is
// billed once it went out. Runs in a task of its own per datagram; returns when the reply is
// sent or dropped.
boost::asio::awaitable<void> handle_ip_packet(std::shared_ptr<TunnelLink> link,
                                              std::uint64_t stream_id, Bytes packet);

// The truncated form of a DNS answer: its header and question section only, with the TC bit set
// and the three record counts 0, so the client asks again over TCP. nullopt when `answer` is
// not a well-formed header and question section or that form is longer than `limit` bytes.
std::optional<Bytes> truncate_dns_answer(ByteView answer, std::size_t limit);

}  // namespace vesk::network
