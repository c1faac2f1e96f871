/*
 * Builds, signs, splits and validates announce packets. Sending and receiving share signed_data,
 * so both sides sign and verify the same byte sequence, and the packet's context flag tells
 * split_announce whether a ratchet sits before the signature. Validation goes from layout to key
 * to signature to destination hash, and only then copies the fields out of the packet. The
 * emission time travels in the last five bytes of the random hash, so the signature covers it too.
 */
#include "rns/announce.h"

#include "rns/crypto.h"

namespace vesk::rns {

Result<AnnounceFields> split_announce(const Packet& packet) {
    const bool has_ratchet = packet.header().context_flag;
    // 148 bytes without a ratchet, 180 with one. A payload of 150 bytes therefore carries 2 bytes
    // of app data when the flag is clear and is too short when it is set.
    const std::size_t fixed = announce_fixed_size + (has_ratchet ? ratchet_size : 0);
    ByteView data = packet.data();
    if (data.size() < fixed) return fail(Error::Kind::Malformed, "announce too short");
    AnnounceFields fields;
    std::size_t at = 0;
    // Cuts the next n bytes and moves on, so the order of the calls below is the wire layout.
    // subspan does not check its range; the length test above is what keeps these reads inside the
    // data.
    auto next = [&](std::size_t n) {
        ByteView part = data.subspan(at, n);
        at += n;
        return part;
    };
    fields.public_key = next(key_size);
    fields.name_hash = next(name_hash_length);
    fields.random_hash = next(10);
    if (has_ratchet) fields.ratchet = next(ratchet_size);
    fields.signature = next(signature_length);
    fields.app_data = data.subspan(at);
    return fields;
}

namespace {

// Order matters: destination hash first, then the fields as they lie in the payload, minus the
// signature. An empty ratchet adds nothing, giving 100 bytes plus app data, or 132 plus app data
// with a ratchet.
Bytes signed_data(ByteView destination, ByteView public_key, ByteView name_hash,
                  ByteView random_hash, ByteView ratchet, ByteView app_data) {
    Bytes out;
    out.reserve(destination.size() + public_key.size() + name_hash.size() + random_hash.size() +
                ratchet.size() + app_data.size());
    for (ByteView part : {destination, public_key, name_hash, random_hash, ratchet, app_data}) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

}  // namespace

Result<ValidAnnounce> validate_announce(const Packet& packet) {
    // The wrong packet type is the caller's mistake and reported as InvalidArgument; the failures
    // after it concern what the packet contains.
    if (packet.type() != PacketType::Announce) {
        return fail(Error::Kind::InvalidArgument, "not an announce");
    }
    if (packet.header().destination_type != DestinationType::Single) {
        return fail(Error::Kind::Malformed, "announce for a non-SINGLE destination");
    }
    auto fields = split_announce(packet);
    if (!fields) return unexpected(fields.error());
    ByteView ratchet = fields->ratchet ? *fields->ratchet : ByteView{};
    auto identity = Identity::from_public_key(fields->public_key);
    if (!identity) return unexpected(identity.error());
    Bytes message = signed_data(view(packet.destination()), fields->public_key, fields->name_hash,
                                fields->random_hash, ratchet, fields->app_data);
    if (!identity->verify(fields->signature, message)) {
        return fail(Error::Kind::BadSignature, "announce signature");
    }
    const auto name = take<name_hash_length>(fields->name_hash);
    // The signature shows only that the holder of the announced key signed these bytes. This ties
    // the destination to that key and name; without it a key could announce a destination not
    // derived from it.
    if (destination_hash(name, identity->hash()) != packet.destination()) {
        return fail(Error::Kind::BadSignature, "destination hash does not match the announced key");
    }
    // Positional initialisation, so the values must follow the member order of ValidAnnounce. The
    // fields are views into the packet and are copied here, which lets the result outlive it.
    ValidAnnounce valid{packet.destination(),
                        std::move(*identity),
                        name,
                        take<10>(fields->random_hash),
                        std::nullopt,
                        Bytes(fields->app_data.begin(), fields->app_data.end()),
                        0};
    if (fields->ratchet) valid.ratchet = take<ratchet_size>(*fields->ratchet);
    valid.emission_time = emission_time(valid.random_hash);
    return valid;
}

RandomHash make_random_hash(std::uint64_t unix_seconds) {
    RandomHash out{};
    crypto::random_bytes(std::span<std::uint8_t>(out.data(), 5));
    // Writes the lowest byte to out[9] and bits 32 to 39 to out[5]: 0x65000001 is stored as 00 65
    // 00 00 01. Bits above the 40th are dropped.
    for (int i = 0; i < 5; ++i) {
        out[9 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_seconds >> (8 * i));
    }
    return out;
}

std::uint64_t emission_time(const RandomHash& random_hash) {
    std::uint64_t t = 0;
    // Undoes make_random_hash, highest byte first; the five random bytes in front are ignored.
    for (std::size_t i = 5; i < 10; ++i) t = t << 8 | random_hash[i];
    return t;
}

Result<Packet> build_announce(const Destination& destination, ByteView app_data,
                              const RandomHash& random_hash,
                              const std::optional<X25519Key>& ratchet, PacketContext context) {
    if (destination.type() != DestinationType::Single || destination.direction() != Direction::In) {
        return fail(Error::Kind::InvalidArgument, "only SINGLE IN destinations announce");
    }
    const Identity& identity = *destination.identity();
    ByteView ratchet_view = ratchet ? view(*ratchet) : ByteView{};
    // Header and fixed part take 167 bytes, or 199 with a ratchet, which leaves 333 or 301 bytes
    // of app data within the MTU of 500.
    const std::size_t size =
        header_minsize + announce_fixed_size + ratchet_view.size() + app_data.size();
    if (size > mtu) {
        return fail(Error::Kind::TooLarge, "announce of " + std::to_string(size) +
                                               " bytes exceeds the MTU of " + std::to_string(mtu));
    }
    Bytes message =
        signed_data(view(destination.hash()), view(identity.public_key()),
                    view(destination.name_hash()), view(random_hash), ratchet_view, app_data);
    auto signature = identity.sign(message);
    if (!signature) return unexpected(signature.error());

    // The payload is the signed data without the destination hash, with the signature put in
    // before the app data.
    Bytes payload;
    payload.reserve(size - header_minsize);
    // This is offset 100, or 132 with a ratchet. Without one, bytes 16 to 99 of the message are
    // copied, and those 84 plus the 64 of the signature make the fixed 148.
    const std::size_t before_app_data = message.size() - app_data.size();
    payload.insert(payload.end(), message.begin() + truncated_hash_length,
                   message.begin() + static_cast<std::ptrdiff_t>(before_app_data));
    payload.insert(payload.end(), signature->begin(), signature->end());
    payload.insert(payload.end(), app_data.begin(), app_data.end());

    PacketHeader header;
    // Must agree with the payload: if it were clear despite a ratchet, split_announce would read
    // the ratchet as the start of the signature.
    header.context_flag = ratchet.has_value();
    header.destination_type = DestinationType::Single;
    header.packet_type = PacketType::Announce;
    header.destination = destination.hash();
    header.context = context;
    return Packet::pack(header, payload);
}

}  // namespace vesk::rns
