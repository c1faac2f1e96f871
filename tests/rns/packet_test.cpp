/*
 * Checks that packets parse, pack, hash and change header form exactly as the JSON reference
 * vectors say, byte for byte. One test walks the whole vector tree and sends each packet it finds
 * through unpack and pack again. The others take single vectors or hand-built headers to pin the
 * hash, the insertion and removal of the transport id, the refusals and the size constants. The
 * tests share no state beyond the vector tree, which they only read, so they can run in any order.
 */
#include "rns/packet.h"

#include <gtest/gtest.h>

#include <functional>

#include "vectors.h"

namespace vesk::rns {
namespace {

using testing::hex;
using testing::vectors;

// Every packet in the vectors: objects with "raw" and "fields", wherever they sit.
std::vector<std::pair<std::string, const nlohmann::json*>> vector_packets() {
    // The pointers lead into the tree that vectors() hands out, so that tree has to outlive the
    // list.
    std::vector<std::pair<std::string, const nlohmann::json*>> found;
    // A std::function, since a lambda held in an auto variable could not call itself by name.
    std::function<void(const std::string&, const nlohmann::json&)> walk =
        [&](const std::string& path, const nlohmann::json& node) {
            // Only objects are descended into: packets placed inside a JSON array would not be
            // found.
            if (!node.is_object()) return;
            if (node.contains("raw") && node.contains("fields")) found.emplace_back(path, &node);
            for (const auto& [key, child] : node.items()) walk(path + "/" + key, child);
        };
    walk("", vectors());
    return found;
}

// Base 16 takes the digits with or without a 0x prefix, so "50" gives 80. Text that is not hex
// makes stoi throw, which fails the test.
int hex_byte(const nlohmann::json& value) {
    return std::stoi(value.get<std::string>(), nullptr, 16);
}

TEST(Packet, UnpacksAndRepacksEveryReferencePacket) {
    const auto packets = vector_packets();
    // Without a lower bound, a vector file that lost its packets would leave the loop empty and
    // the test passing.
    ASSERT_GE(packets.size(), 15u);
    for (const auto& [path, node] : packets) {
        SCOPED_TRACE(path);
        const auto& v = *node;
        const auto& f = v["fields"];
        auto packet = Packet::unpack(hex(v["raw"]));
        ASSERT_TRUE(packet) << packet.error().message();
        const PacketHeader& h = packet->header();
        EXPECT_EQ(h.flags(), hex_byte(f["flags"]));
        EXPECT_EQ(static_cast<int>(h.header_type), f["header_type"].get<int>());
        EXPECT_EQ(h.context_flag, f["context_flag"].get<int>() == 1);
        EXPECT_EQ(static_cast<int>(h.transport_type), f["transport_type"].get<int>());
        EXPECT_EQ(static_cast<int>(h.destination_type), f["destination_type"].get<int>());
        EXPECT_EQ(static_cast<int>(h.packet_type), f["packet_type"].get<int>());
        EXPECT_EQ(h.hops, f["hops"].get<int>());
        EXPECT_EQ(to_hex(view(h.destination)), f["destination_hash"]);
        EXPECT_EQ(static_cast<int>(h.context), hex_byte(f["context"]));
        EXPECT_EQ(to_hex(packet->data()), f["data"]);
        if (f.contains("transport_id")) {
            EXPECT_EQ(to_hex(view(h.transport_id)), f["transport_id"]);
        }
        if (v.contains("packet_hash")) {
            EXPECT_EQ(to_hex(view(packet->hash())), v["packet_hash"]);
        }

        // The limit is raised to 65536 bytes so that the default MTU plays no part in the round
        // trip.
        auto repacked = Packet::pack(h, packet->data(), 1 << 16);
        ASSERT_TRUE(repacked);
        EXPECT_EQ(repacked->raw(), packet->raw());
    }
}

TEST(Packet, HashIgnoresHopsAndTransportHeader) {
    const auto& announce = vectors()["announce"];
    EXPECT_EQ(to_hex(view(packet_hash(hex(announce["raw"])))), announce["packet_hash"]);
    EXPECT_EQ(to_hex(view(Packet::unpack(hex(announce["raw"]))->truncated_hash())),
              announce["truncated_packet_hash"]);

    auto original = *Packet::unpack(hex(announce["raw"]));
    auto moved = original;
    moved.set_hops(9);
    EXPECT_EQ(moved.raw()[1], 9);
    // Hashed afresh from the changed bytes, so the result does not depend on anything the packet
    // object may remember.
    EXPECT_EQ(packet_hash(moved.raw()), original.hash());

    const auto& rebroadcast = vectors()["announce_rebroadcast_header2"];
    auto inserted = original.to_header2(testing::hash16(rebroadcast["transport_id"]));
    ASSERT_TRUE(inserted);
    // Inserting the transport id leaves the hop count at 0, while the reference rebroadcast
    // carries 1.
    inserted->set_hops(1);
    EXPECT_EQ(to_hex(inserted->raw()), rebroadcast["raw"]);
    EXPECT_EQ(inserted->hash(), original.hash());

    auto stripped = inserted->to_header1();
    // Removing the transport id keeps the hop count of 1, so it is put back to 0 before the bytes
    // can match.
    stripped.set_hops(0);
    EXPECT_EQ(stripped.raw(), original.raw());

    // A changed context byte is part of the hash (path response vs announce).
    EXPECT_EQ(to_hex(view(packet_hash(hex(vectors()["announce_path_response"]["raw"])))),
              vectors()["announce_path_response"]["packet_hash"]);
}

TEST(Packet, TransportInsertionOfDataClearsTheContextFlag) {
    PacketHeader header;
    header.context_flag = true;
    header.packet_type = PacketType::Data;
    header.destination = TruncatedHash{1};
    auto packet = *Packet::pack(header, Bytes{1, 2, 3});
    auto inserted = packet.to_header2(TruncatedHash{2});
    ASSERT_TRUE(inserted);
    // The context flag is bit 0x20: had it been carried over, this byte would be 0x70.
    EXPECT_EQ(inserted->raw()[0], 0x50);  // HEADER_2, TRANSPORT, SINGLE, DATA
    EXPECT_EQ(inserted->size(), packet.size() + 16);
}

TEST(Packet, RefusesTruncatedAndAccessCodedPackets) {
    // The cuts below follow the layout: flags, hops, a 16-byte destination and the context make 19
    // bytes, and HEADER_2 puts a 16-byte transport id before the destination, making 35. Lengths
    // 18 and 34 thus lack just the context byte, and 25 leaves 7 bytes of the destination.
    const Bytes single = hex(vectors()["single_packet"]["raw"]);
    const Bytes header2 = hex(vectors()["announce_rebroadcast_header2"]["raw"]);
    struct Case {
        const char* name;
        Bytes raw;
    };
    // Only the top bit of the flags differs from a packet that is otherwise whole, so the refusal
    // can come from nothing else.
    Bytes ifac = single;
    ifac[0] |= 0x80;
    const Case cases[] = {
        {"empty", {}},
        {"flags only", Bytes(single.begin(), single.begin() + 1)},
        {"HEADER_1 without context byte", Bytes(single.begin(), single.begin() + 18)},
        {"HEADER_2 without context byte", Bytes(header2.begin(), header2.begin() + 34)},
        {"HEADER_2 cut inside the destination", Bytes(header2.begin(), header2.begin() + 25)},
        {"IFAC flag on a plain interface", ifac},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packet = Packet::unpack(c.raw);
        ASSERT_FALSE(packet);
        EXPECT_EQ(packet.error().kind(), Error::Kind::Malformed);
    }
    // A bare header (no data) is a packet.
    auto bare = Packet::unpack(Bytes(single.begin(), single.begin() + 19));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->data().empty());
}

TEST(Packet, APacketBeyondTheMtuIsRefusedNotTruncated) {
    PacketHeader header;
    // The largest fit: 500 - 19 = 481 bytes of data fill the MTU exactly, and one more byte gives
    // the 501 in the message below.
    EXPECT_TRUE(Packet::pack(header, Bytes(mtu - header_minsize, 0)));
    auto too_big = Packet::pack(header, Bytes(mtu - header_minsize + 1, 0));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind(), Error::Kind::TooLarge);
    EXPECT_EQ(too_big.error().message(), "TooLarge: packet of 501 bytes exceeds the MTU of 500");

    // Fits as HEADER_1 but not after transport insertion.
    auto full = *Packet::pack(header, Bytes(mtu - header_minsize, 0));
    // The transport id adds 16 bytes, so the full packet would grow to 516.
    auto inserted = full.to_header2(TruncatedHash{});
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().kind(), Error::Kind::TooLarge);
}

TEST(Packet, ConstantsMatchTheReference) {
    const auto& c = vectors()["constants"];
    EXPECT_EQ(mtu, c["MTU"].get<std::size_t>());
    // The library counts in bytes where the vectors count in bits, hence the factor of 8 here and
    // below: 16 bytes are 128 bits.
    EXPECT_EQ(truncated_hash_length * 8, c["TRUNCATED_HASHLENGTH_bits"].get<std::size_t>());
    EXPECT_EQ(header_minsize, c["HEADER_MINSIZE"].get<std::size_t>());
    EXPECT_EQ(header_maxsize, c["HEADER_MAXSIZE"].get<std::size_t>());
    EXPECT_EQ(ifac_min_size, c["IFAC_MIN_SIZE"].get<std::size_t>());
    EXPECT_EQ(mdu, c["MDU"].get<std::size_t>());
    EXPECT_EQ(encrypted_mdu, c["ENCRYPTED_MDU"].get<std::size_t>());
    EXPECT_EQ(plain_mdu, c["PLAIN_MDU"].get<std::size_t>());
    EXPECT_EQ(link_mdu, c["LINK_MDU_at_MTU_500"].get<std::size_t>());
    EXPECT_EQ(token_overhead, c["TOKEN_OVERHEAD"].get<std::size_t>());
    EXPECT_EQ(name_hash_length * 8, c["NAME_HASH_LENGTH_bits"].get<std::size_t>());
    EXPECT_EQ(key_size * 8, c["KEYSIZE_bits"].get<std::size_t>());
    EXPECT_EQ(signature_length * 8, c["SIGLENGTH_bits"].get<std::size_t>());
    EXPECT_EQ(pathfinder_m, c["PATHFINDER_M"].get<int>());
}

}  // namespace
}  // namespace vesk::rns
