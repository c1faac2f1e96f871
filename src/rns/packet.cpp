/*
 * Translates between raw packet bytes and a parsed header, and keeps the two in step. Unpacking
 * reads the header out of bytes it takes over, while packing writes bytes from a header and
 * payload; both end in the private constructor, which hashes the finished bytes. The header form
 * conversions edit a copy of the header and pack again, leaving the source packet untouched.
 */
#include "rns/packet.h"

#include <cstring>

#include "rns/crypto.h"

namespace vesk::rns {
namespace {

constexpr std::uint8_t ifac_bit = 0x80;

// The caller must pass at least as many bytes as the offset returned, 2 or 18, since nothing is
// checked here.
std::size_t hashable_offset(ByteView raw) {
    // HEADER_2: skip flags, hops and the transport id.
    return (raw[0] & 0x40) != 0 ? 2 + truncated_hash_length : 2;
}

}  // namespace

// Bit 7 stays clear, so unpack() accepts the result. Header2, context flag set, Transport,
// destination type 0 and Proof give 0x40 | 0x20 | 0x10 | 0x03 = 0x73.
std::uint8_t PacketHeader::flags() const {
    return static_cast<std::uint8_t>(
        static_cast<unsigned>(header_type) << 6 | (context_flag ? 1u : 0u) << 5 |
        static_cast<unsigned>(transport_type) << 4 | static_cast<unsigned>(destination_type) << 2 |
        static_cast<unsigned>(packet_type));
}

Hash packet_hash(ByteView raw) {
    // Keeps only destination and packet type: 0x73 hashes as 0x03, so clearing the context flag in
    // a conversion leaves the hash alone too.
    const std::uint8_t masked = raw[0] & 0x0F;
    return crypto::sha256({ByteView(&masked, 1), raw.subspan(hashable_offset(raw))});
}

// The hash reads the member raw_, because the parameter has been moved from by then; raw_ must
// stay declared before hash_.
Packet::Packet(PacketHeader header, Bytes raw)
    : header_(header), raw_(std::move(raw)), hash_(packet_hash(raw_)) {}

Result<Packet> Packet::unpack(Bytes raw) {
    if (raw.size() < header_minsize) return fail(Error::Kind::Malformed, "packet too short");
    const std::uint8_t flags = raw[0];
    if ((flags & ifac_bit) != 0) {
        return fail(Error::Kind::Malformed, "interface access code on a plain interface");
    }
    PacketHeader header;
    header.header_type = static_cast<HeaderType>(flags >> 6 & 0x01);
    header.context_flag = (flags >> 5 & 0x01) != 0;
    header.transport_type = static_cast<TransportType>(flags >> 4 & 0x01);
    header.destination_type = static_cast<DestinationType>(flags >> 2 & 0x03);
    header.packet_type = static_cast<PacketType>(flags & 0x03);
    header.hops = raw[1];
    // The first check covers only the short header. A 25-byte packet with bit 6 set passes that
    // one but fails here, before the copies below could read past its end.
    if (raw.size() < header.size()) return fail(Error::Kind::Malformed, "packet too short");
    std::size_t at = 2;
    if (header.header_type == HeaderType::Header2) {
        std::memcpy(header.transport_id.data(), raw.data() + at, truncated_hash_length);
        at += truncated_hash_length;
    }
    std::memcpy(header.destination.data(), raw.data() + at, truncated_hash_length);
    at += truncated_hash_length;
    // Values without an enumerator are kept as they are, not rejected.
    header.context = static_cast<PacketContext>(raw[at]);
    return Packet(header, std::move(raw));
}

Result<Packet> Packet::pack(const PacketHeader& header, ByteView data, std::size_t max_size) {
    const std::size_t size = header.size() + data.size();
    if (size > max_size) {
        return fail(Error::Kind::TooLarge, "packet of " + std::to_string(size) +
                                               " bytes exceeds the MTU of " +
                                               std::to_string(max_size));
    }
    Bytes raw;
    raw.reserve(size);
    raw.push_back(header.flags());
    raw.push_back(header.hops);
    if (header.header_type == HeaderType::Header2) {
        raw.insert(raw.end(), header.transport_id.begin(), header.transport_id.end());
    }
    raw.insert(raw.end(), header.destination.begin(), header.destination.end());
    raw.push_back(static_cast<std::uint8_t>(header.context));
    raw.insert(raw.end(), data.begin(), data.end());
    return Packet(header, std::move(raw));
}

// Needs the raw bytes still in place, so not after take_raw(). The hash stays valid because it
// skips the hops byte.
void Packet::set_hops(std::uint8_t hops) {
    header_.hops = hops;
    raw_[1] = hops;
}

// From HEADER_1 the packet grows by the 16-byte transport id: 490 bytes become 506 and fail at a
// limit of 500.
Result<Packet> Packet::to_header2(const TruncatedHash& transport_id, std::size_t max_size) const {
    PacketHeader header = header_;
    header.header_type = HeaderType::Header2;
    header.transport_type = TransportType::Transport;
    header.transport_id = transport_id;
    if (header.packet_type != PacketType::Announce) header.context_flag = false;
    return pack(header, data(), max_size);
}

Packet Packet::to_header1() const {
    PacketHeader header = header_;
    header.header_type = HeaderType::Header1;
    header.transport_type = TransportType::Broadcast;
    header.transport_id = {};
    if (header.packet_type != PacketType::Announce) header.context_flag = false;
    // Never larger than this packet, so it fits wherever this one did.
    return std::move(*pack(header, data(), raw_.size()));
}

}  // namespace vesk::rns
