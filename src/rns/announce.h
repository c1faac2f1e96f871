#pragma once

#include <cstdint>
#include <optional>

#include "rns/common.h"
#include "rns/destination.h"
#include "rns/error.h"
#include "rns/identity.h"
#include "rns/packet.h"

namespace vesk::rns {

// Fixed part of an announce payload: public key, name hash, random hash and signature.
inline constexpr std::size_t announce_fixed_size =
    key_size + name_hash_length + 10 + signature_length;  // 148
// The most app data one announce can carry (HEADER_1, no ratchet).
inline constexpr std::size_t announce_max_app_data = mtu - header_minsize - announce_fixed_size;

// The announce payload split into its fields; views into the packet's data.
struct AnnounceFields {
    ByteView public_key;
    ByteView name_hash;
    ByteView random_hash;
    std::optional<ByteView> ratchet;
    ByteView signature;
    ByteView app_data;  // empty when the announce carries none
};

// Splits an announce (the context flag says whether a ratchet is there); length checks only.
Result<AnnounceFields> split_announce(const Packet& packet);

// An announce that passed validation: signature, and the destination hash bound to the
// announced key and name hash.
struct ValidAnnounce {
    DestinationHash destination{};
    Identity identity;
    NameHash name_hash{};
    RandomHash random_hash{};
    std::optional<X25519Key> ratchet;
    Bytes app_data;
    std::uint64_t emission_time = 0;  // Unix seconds, from the random hash
};

// The receive-side checks of the reference on one announce packet: SINGLE destination type,
// layout, signature over destination ‖ public key ‖ name hash ‖ random hash ‖ ratchet ‖
// app data, and H16(name hash ‖ H16(public key)) equal to the destination hash.
Result<ValidAnnounce> validate_announce(const Packet& packet);

// 5 random bytes ‖ the emission time as 5 big-endian bytes.
RandomHash make_random_hash(std::uint64_t unix_seconds);
std::uint64_t emission_time(const RandomHash& random_hash);

// Builds and signs an announce for one of our SINGLE IN destinations (HEADER_1, hops 0).
// `context` is None or PathResponse. TooLarge when the app data does not fit one packet.
Result<Packet> build_announce(const Destination& destination, ByteView app_data,
                              const RandomHash& random_hash,
                              const std::optional<X25519Key>& ratchet = std::nullopt,
                              PacketContext context = PacketContext::None);

}  // namespace vesk::rns
