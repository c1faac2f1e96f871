/*
 * Checks building and validating announces against recorded reference vectors, then against
 * damaged and forged input. The helpers rebuild the reference identity, destination and random
 * hash, so that a built packet can be compared byte for byte with its vector. The opposite
 * direction unpacks the recorded raw bytes and checks each field that validation returns. The
 * rejection cases start from the same good bytes and change one thing, or sign by hand an announce
 * that the builder would not produce. The last test pins the size limit for app data.
 */
#include "rns/announce.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace vesk::rns {
namespace {

using testing::concat;
using testing::FixedRandom;
using testing::hex;
using testing::hex_array;
using testing::vectors;

Identity reference_identity() {
    return *Identity::from_private_key(hex(vectors()["identity"]["private_key"]));
}

std::shared_ptr<Destination> reference_destination(std::vector<std::string> aspects) {
    return *Destination::create(reference_identity(), Direction::In, DestinationType::Single,
                                "vesk", aspects);
}

RandomHash reference_random_hash() { return hex_array<10>(vectors()["announce"]["random_hash"]); }

// One announce to build. `vector` names the entry that holds the expected bytes, and it also
// labels the failure trace. The remaining fields are the inputs to build_announce, and an empty
// ratchet means the announce carries none.
struct BuildCase {
    const char* vector;
    std::vector<std::string> aspects;
    Bytes app_data;
    std::optional<X25519Key> ratchet;
    PacketContext context;
};

std::vector<BuildCase> build_cases() {
    const Bytes app_data = hex(vectors()["announce"]["inputs"]["app_data"]);
    return {
        {"announce", {"node", "state"}, app_data, std::nullopt, PacketContext::None},
        {"announce_path_response",
         {"node", "state"},
         app_data,
         std::nullopt,
         PacketContext::PathResponse},
        {"announce_no_app_data", {"gateway", "internet"}, {}, std::nullopt, PacketContext::None},
        {"announce_with_ratchet",
         {"ratchet", "demo"},
         Bytes{'r'},
         hex_array<32>(vectors()["announce_with_ratchet"]["ratchet_public"]),
         PacketContext::None},
    };
}

TEST(Announce, RandomHashIsRandomPartAndEmissionTime) {
    const auto& inputs = vectors()["announce"]["inputs"];
    // While this object lives, random bytes come from the recorded random part. It has to exist
    // before make_random_hash runs, otherwise the result would differ on each run.
    FixedRandom random(hex(inputs["random_part"]));
    const auto timestamp = inputs["timestamp"].get<std::uint64_t>();
    RandomHash made = make_random_hash(timestamp);
    EXPECT_EQ(made, reference_random_hash());
    EXPECT_EQ(emission_time(made), timestamp);
}

TEST(Announce, BuildsTheReferenceBytes) {
    for (const auto& c : build_cases()) {
        SCOPED_TRACE(c.vector);
        auto destination = reference_destination(c.aspects);
        auto packet =
            build_announce(*destination, c.app_data, reference_random_hash(), c.ratchet, c.context);
        ASSERT_TRUE(packet) << packet.error().message();
        EXPECT_EQ(to_hex(packet->raw()), vectors()[c.vector]["raw"]);
        EXPECT_EQ(to_hex(view(packet->hash())), vectors()[c.vector]["packet_hash"]);
    }
}

TEST(Announce, ValidatesTheReferenceAnnounces) {
    struct Case {
        const char* vector;
        const char* destination;
        Bytes app_data;
        bool ratchet;
    };
    const Bytes app_data = hex(vectors()["announce"]["inputs"]["app_data"]);
    // The first three vectors share one destination hash, because a rebroadcast with another
    // header form or a path response context still announces the same destination. The hashes are
    // written out here so that they are checked independently of the vectors file.
    const Case cases[] = {
        {"announce", "d5f2349a3568f40b7457462ac43dab10", app_data, false},
        {"announce_rebroadcast_header2", "d5f2349a3568f40b7457462ac43dab10", app_data, false},
        {"announce_path_response", "d5f2349a3568f40b7457462ac43dab10", app_data, false},
        {"announce_no_app_data", "17b75e21067a471a42a52e264b848727", {}, false},
        {"announce_with_ratchet", "4c4143e602fc7d79e4728007d2dd141e", Bytes{'r'}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vector);
        auto packet = Packet::unpack(hex(vectors()[c.vector]["raw"]));
        ASSERT_TRUE(packet);
        auto valid = validate_announce(*packet);
        ASSERT_TRUE(valid) << valid.error().message();
        EXPECT_EQ(to_hex(view(valid->destination)), c.destination);
        EXPECT_EQ(valid->identity.hex_hash(), vectors()["identity"]["identity_hash"]);
        EXPECT_EQ(valid->app_data, c.app_data);
        EXPECT_EQ(valid->random_hash, reference_random_hash());
        EXPECT_EQ(valid->emission_time, vectors()["announce"]["inputs"]["timestamp"]);
        EXPECT_EQ(valid->ratchet.has_value(), c.ratchet);
        // The ratchet is dereferenced only where one is expected. In the other cases the optional
        // is empty and the check above is the whole test.
        if (c.ratchet) {
            EXPECT_EQ(to_hex(view(*valid->ratchet)),
                      vectors()["announce_with_ratchet"]["ratchet_public"]);
        }
    }
}

// An announce for `destination` signed by `identity`: lets a test make a correctly signed
// announce whose destination hash does not belong to the key.
Packet signed_for(const Identity& identity, const DestinationHash& destination,
                  const NameHash& name) {
    const RandomHash random = reference_random_hash();
    // The signature covers the destination hash, which the payload below leaves out because the
    // header carries it. Public key, name hash and random hash then follow in the same order in
    // both, so a change to one list has to be made in the other.
    Bytes message =
        concat({view(destination), view(identity.public_key()), view(name), view(random)});
    Signature signature = *identity.sign(message);
    PacketHeader header;
    header.packet_type = PacketType::Announce;
    header.destination = destination;
    return *Packet::pack(
        header, concat({view(identity.public_key()), view(name), view(random), view(signature)}));
}

TEST(Announce, RejectsForgedAndDamagedAnnounces) {
    const Bytes good = hex(vectors()["announce"]["raw"]);
    const Bytes ratchet = hex(vectors()["announce_with_ratchet"]["raw"]);
    // The raw bytes are taken by value, so each case damages its own copy and `good` stays intact
    // for the next one. XOR with a one-bit mask flips exactly that bit.
    auto changed = [](Bytes raw, std::size_t at, std::uint8_t mask) {
        raw[at] ^= mask;
        return raw;
    };
    // Payload offsets: public key 19, name hash 83, random hash 93, signature 103, app data 167.
    struct Case {
        const char* name;
        Bytes raw;
        Error::Kind error;
    };
    const auto stranger = Identity::generate();
    // This hash belongs to the reference identity. When the stranger signs for it, the signature
    // itself is correct, so the case passes or fails on whether the hash is tied to the announced
    // key.
    const auto other_destination =
        destination_hash(name_hash("vesk.node.state"), reference_identity().hash());
    // Offsets 120, 85, 60 and 170 fall in the signature, name hash, public key and app data, while
    // 5 falls in the header. Byte 0 holds the flags, where 0x08 changes the destination type and
    // 0x20 toggles the ratchet flag. The short payload ends at 166 bytes, one before app data
    // would start at 167, so the signature lacks its last byte.
    const Case cases[] = {
        {"signature byte flipped", changed(good, 120, 0x01), Error::Kind::BadSignature},
        {"name hash byte flipped", changed(good, 85, 0x01), Error::Kind::BadSignature},
        {"public key byte flipped", changed(good, 60, 0x01), Error::Kind::BadSignature},
        {"app data byte flipped", changed(good, 170, 0x01), Error::Kind::BadSignature},
        {"destination hash changed", changed(good, 5, 0x01), Error::Kind::BadSignature},
        {"PLAIN destination type", changed(good, 0, 0x08), Error::Kind::Malformed},
        {"ratchet flag on an announce without one", changed(good, 0, 0x20), Error::Kind::Malformed},
        {"ratchet flag cleared", changed(ratchet, 0, 0x20), Error::Kind::BadSignature},
        {"payload shorter than the fixed fields", Bytes(good.begin(), good.begin() + 166),
         Error::Kind::Malformed},
        {"signed by a key the destination does not belong to",
         signed_for(stranger, other_destination, name_hash("vesk.node.state")).raw(),
         Error::Kind::BadSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packet = Packet::unpack(c.raw);
        // Unpacking has to succeed even for the damaged bytes. This shows that the refusal comes
        // from validate_announce and not from the packet parser.
        ASSERT_TRUE(packet);
        auto valid = validate_announce(*packet);
        ASSERT_FALSE(valid);
        EXPECT_EQ(valid.error().kind(), c.error) << valid.error().message();
    }
    // Correctly signed by the stranger for its own destination: fine.
    const NameHash name = name_hash("vesk.node.state");
    // This is the counterpart to the last case above: the same helper and key with a matching
    // destination are accepted, so that refusal is not caused by how signed_for builds its packet.
    EXPECT_TRUE(
        validate_announce(signed_for(stranger, destination_hash(name, stranger.hash()), name)));
}

TEST(Announce, AppDataBeyondOnePacketIsRefused) {
    auto destination = reference_destination({"node", "state"});
    // The limit is tested from both sides, with 333 bytes accepted and 334 refused. App data
    // starts at offset 167 in an announce without a ratchet, so 167 + 333 fills a packet of 500
    // bytes exactly.
    EXPECT_TRUE(
        build_announce(*destination, Bytes(announce_max_app_data, 1), reference_random_hash()));
    auto too_big =
        build_announce(*destination, Bytes(announce_max_app_data + 1, 1), reference_random_hash());
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind(), Error::Kind::TooLarge);
    EXPECT_EQ(announce_max_app_data, 333u);

    // A peer's destination, made from the public key alone and facing out, cannot be announced.
    // Only the refusal is checked here, not its error kind.
    auto peer =
        *Destination::create(*Identity::from_public_key(view(reference_identity().public_key())),
                             Direction::Out, DestinationType::Single, "vesk", {"x"});
    EXPECT_FALSE(build_announce(*peer, {}, reference_random_hash()));
}

}  // namespace
}  // namespace vesk::rns
