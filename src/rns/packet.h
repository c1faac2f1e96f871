#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "rns/common.h"
#include "rns/error.h"

namespace vesk::rns {

enum class PacketType : std::uint8_t { Data = 0, Announce = 1, LinkRequest = 2, Proof = 3 };
enum class HeaderType : std::uint8_t { Header1 = 0, Header2 = 1 };
// One bit on the wire; RELAY and TUNNEL do not fit it and are never sent.
enum class TransportType : std::uint8_t { Broadcast = 0, Transport = 1 };

// The context byte.
enum class PacketContext : std::uint8_t {
    None = 0x00,
    Resource = 0x01,
    ResourceAdv = 0x02,
    ResourceReq = 0x03,
    ResourceHmu = 0x04,
    ResourcePrf = 0x05,
    ResourceIcl = 0x06,
    ResourceRcl = 0x07,
    CacheRequest = 0x08,
    Request = 0x09,
    Response = 0x0A,
    PathResponse = 0x0B,
    Command = 0x0C,
    CommandStatus = 0x0D,
    Channel = 0x0E,
    Keepalive = 0xFA,
    LinkIdentify = 0xFB,
    LinkClose = 0xFC,
    LinkProof = 0xFD,
    Lrrtt = 0xFE,
    LrProof = 0xFF,
};

// The header fields of a packet. The IFAC bit is not here: packets are handled without an
// access code (interfaces with one strip it first).
struct PacketHeader {
    HeaderType header_type = HeaderType::Header1;
    bool context_flag = false;  // in announces: "carries a ratchet"
    TransportType transport_type = TransportType::Broadcast;
    DestinationType destination_type = DestinationType::Single;
    PacketType packet_type = PacketType::Data;
    std::uint8_t hops = 0;
    TruncatedHash transport_id{};  // HEADER_2 only
    TruncatedHash destination{};   // destination hash, link id or truncated packet hash
    PacketContext context = PacketContext::None;

    std::uint8_t flags() const;
    std::size_t size() const {
        return header_type == HeaderType::Header2 ? header_maxsize : header_minsize;
    }
};

// Packets that keep links alive or prove go ahead of queued data, at the sender and at every
// hub. A link's close is not one: it must follow the data of its link, or a hub holding that
// data for a slow reader would end the link before the reader had it.
inline bool is_urgent(const PacketHeader& header) {
    return header.packet_type == PacketType::Proof || header.context == PacketContext::Keepalive;
}

// One raw packet with its parsed header. The data is a view into the raw bytes, so a packet
// is parsed without copying; the packet hash is computed once, when the packet is made.
class Packet {
public:
    // Parses raw bytes as heard from an interface (without IFAC). Every length is checked;
    // the data may be empty.
    static Result<Packet> unpack(Bytes raw);
    // Builds a packet; fails with TooLarge when it would exceed `max_size`.
    static Result<Packet> pack(const PacketHeader& header, ByteView data,
                               std::size_t max_size = mtu);

    const PacketHeader& header() const { return header_; }
    PacketType type() const { return header_.packet_type; }
    PacketContext context() const { return header_.context; }
    const TruncatedHash& destination() const { return header_.destination; }
    std::uint8_t hops() const { return header_.hops; }
    ByteView data() const { return ByteView(raw_).subspan(header_.size()); }
    const Bytes& raw() const { return raw_; }
    // Hands the raw bytes over (to an interface's queue); the packet is empty afterwards.
    Bytes take_raw() && { return std::move(raw_); }
    std::size_t size() const { return raw_.size(); }

    // SHA-256 over the flags' low nibble and everything after the hops byte (and after the
    // transport id in HEADER_2): the same hash whatever hops or transport header it carries.
    const Hash& hash() const { return hash_; }
    TruncatedHash truncated_hash() const { return take<truncated_hash_length>(view(hash_)); }

    void set_hops(std::uint8_t hops);

    // The HEADER_2 form for sending through transport node `transport_id` (HEADER_2,
    // TRANSPORT, hops kept; the context flag is cleared except in announces, where it tells
    // that a ratchet follows); TooLarge beyond `max_size`.
    Result<Packet> to_header2(const TruncatedHash& transport_id, std::size_t max_size = mtu) const;
    // The HEADER_1 BROADCAST form, as a last hop delivers it (context flag as above).
    Packet to_header1() const;

private:
    Packet(PacketHeader header, Bytes raw);

    PacketHeader header_;
    Bytes raw_;
    Hash hash_{};
};

// The packet hash of raw bytes already known to be a valid packet.
Hash packet_hash(ByteView raw);

}  // namespace vesk::rns
