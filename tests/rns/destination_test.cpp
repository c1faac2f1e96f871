/*
 * Checks how destinations are named, hashed, encrypted to, proved and timed. Names and hashes are
 * compared with reference vectors, and a peer that knows only the public key has to arrive at the
 * same hash as the owner. That shared hash and the split between public and private key also carry
 * the encryption test, where the outward side seals and the inward side opens. The last two tests
 * call one destination repeatedly, and the order of their calls matters because each result
 * depends on the state left before it.
 */
#include "rns/destination.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace vesk::rns {
namespace {

using testing::hex;
using testing::vectors;

// The result is dereferenced without a check, so `name` must be an entry of the vectors with a
// valid private key.
Identity vector_identity(const std::string& name) {
    return *Identity::from_private_key(hex(vectors()[name]["private_key"]));
}

TEST(Destination, NamesAndHashesMatchTheReference) {
    for (const auto& v : vectors()["destinations"]) {
        const std::string full_name = v["full_name"];
        SCOPED_TRACE(full_name);
        const bool single = v["type"] == "SINGLE";
        // The identity stays empty unless the vector is SINGLE, because a PLAIN destination is
        // refused when it is given one. Any type other than SINGLE is created as PLAIN.
        std::optional<Identity> identity;
        if (single) identity = vector_identity(v["identity"]);
        auto destination = Destination::create(
            identity, Direction::In, single ? DestinationType::Single : DestinationType::Plain,
            v["app_name"].get<std::string>(), v["aspects"].get<std::vector<std::string>>());
        ASSERT_TRUE(destination) << destination.error().message();
        EXPECT_EQ((*destination)->full_name(), full_name);
        EXPECT_EQ(to_hex(view((*destination)->name_hash())), v["name_hash"]);
        EXPECT_EQ((*destination)->hex_hash(), v["destination_hash"]);

        // The same hash for the peer's OUT view of it, made from the public key alone.
        if (single) {
            auto peer = Identity::from_public_key(view(identity->public_key()));
            auto out = Destination::create(*peer, Direction::Out, DestinationType::Single,
                                           v["app_name"].get<std::string>(),
                                           v["aspects"].get<std::vector<std::string>>());
            ASSERT_TRUE(out);
            // Equal hashes are what let a peer address packets to this destination: neither the
            // direction nor possession of the private key may enter into the hash.
            EXPECT_EQ((*out)->hash(), (*destination)->hash());
        }
    }
}

TEST(Destination, RefusesNamesAndKindsTheReferenceRefuses) {
    Identity identity = Identity::generate();
    auto public_only = *Identity::from_public_key(view(identity.public_key()));
    // One refused call to Destination::create. Each case is meant to break a single rule, so that
    // the expected error kind points to that rule.
    struct Case {
        const char* name;
        std::optional<Identity> identity;
        Direction direction;
        DestinationType type;
        std::string app;
        std::vector<std::string> aspects;
        Error::Kind error;
    };
    const Case cases[] = {
        {"dot in the app name",
         identity,
         Direction::In,
         DestinationType::Single,
         "vesk.node",
         {"state"},
         Error::Kind::InvalidArgument},
        {"dot in an aspect",
         identity,
         Direction::In,
         DestinationType::Single,
         "vesk",
         {"node.state"},
         Error::Kind::InvalidArgument},
        {"SINGLE without identity",
         std::nullopt,
         Direction::In,
         DestinationType::Single,
         "vesk",
         {"x"},
         Error::Kind::InvalidArgument},
        {"IN SINGLE without private key",
         public_only,
         Direction::In,
         DestinationType::Single,
         "vesk",
         {"x"},
         Error::Kind::NoPrivateKey},
        {"PLAIN with identity",
         identity,
         Direction::In,
         DestinationType::Plain,
         "vesk",
         {"x"},
         Error::Kind::InvalidArgument},
        {"LINK by name",
         std::nullopt,
         Direction::In,
         DestinationType::Link,
         "vesk",
         {"x"},
         Error::Kind::InvalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = Destination::create(c.identity, c.direction, c.type, c.app, c.aspects);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind(), c.error);
    }
    // Without aspects the full name is just the app name, with no trailing dot. A stray dot would
    // change the name and so any hash made from it.
    auto no_aspects = expand_name("vesk", {});
    ASSERT_TRUE(no_aspects);
    EXPECT_EQ(*no_aspects, "vesk");
}

TEST(Destination, SingleEncryptionRoundTripsAndPlainPassesThrough) {
    Identity identity = Identity::generate();
    auto in = *Destination::create(identity, Direction::In, DestinationType::Single, "vesk",
                                   {"node", "state"});
    // The sender's side holds the public key only, so the round trip also shows that sealing needs
    // no private key.
    auto out =
        *Destination::create(*Identity::from_public_key(view(identity.public_key())),
                             Direction::Out, DestinationType::Single, "vesk", {"node", "state"});
    const Bytes message{1, 2, 3, 4};
    auto sealed = out->encrypt(message);
    ASSERT_TRUE(sealed);
    // The sealed form is a 32-byte ephemeral public key followed by a token. The 4-byte message
    // pads to 16, the IV and HMAC add 48, and the total is 32 + 64 = 96 bytes.
    EXPECT_EQ(sealed->size(), 32 + crypto::Token::encrypted_size(message.size()));
    auto opened = in->decrypt(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, message);

    auto plain = *Destination::create(std::nullopt, Direction::Out, DestinationType::Plain, "vesk",
                                      {"broadcast"});
    // PLAIN has no key, so the output equals the input, with no ephemeral key or HMAC added.
    EXPECT_EQ(*plain->encrypt(message), message);
}

TEST(Destination, ProofStrategyDecidesWhichPacketsGetProofs) {
    auto destination = *Destination::create(Identity::generate(), Direction::In,
                                            DestinationType::Single, "vesk", {"x"});
    const Bytes data{7};
    // Nothing has been set yet, so this pins the default: a new destination proves no packets.
    EXPECT_FALSE(destination->should_prove(data));
    destination->set_proof_strategy(ProofStrategy::ProveAll);
    EXPECT_TRUE(destination->should_prove(data));
    destination->set_proof_strategy(ProofStrategy::ProveApp);
    EXPECT_FALSE(destination->should_prove(data));  // no callback: no proof
    // Under ProveApp the callback decides from the packet data. It tests for empty data first
    // because reading d[0] would otherwise be out of range.
    destination->set_proof_requested([](ByteView d) { return !d.empty() && d[0] == 7; });
    EXPECT_TRUE(destination->should_prove(data));
    EXPECT_FALSE(destination->should_prove(Bytes{8}));
}

TEST(Destination, AnnounceTimesStrictlyIncrease) {
    auto destination = *Destination::create(Identity::generate(), Direction::In,
                                            DestinationType::Single, "vesk", {"x"});
    // The result is the given time or one more than the last announce time, whichever is later.
    // With 1000 already used, a second 1000 gives 1001, and 999 gives 1002. A clock at 2000 has
    // overtaken the counter and is used as it is.
    EXPECT_EQ(destination->next_announce_time(1000), 1000u);
    EXPECT_EQ(destination->next_announce_time(1000), 1001u);  // two in one second
    EXPECT_EQ(destination->next_announce_time(999), 1002u);   // clock went backwards
    EXPECT_EQ(destination->next_announce_time(2000), 2000u);
    // Path responses never run ahead of the clock, however many are asked for.
    EXPECT_EQ(destination->path_response_time(2000), 2000u);
    EXPECT_EQ(destination->path_response_time(2000), 2000u);
    // A clock that has fallen back to 1990 still yields 2000, the last announce time, so the
    // response does not look older than the announce before it.
    EXPECT_EQ(destination->path_response_time(1990), 2000u);
    // The three path responses did not use up any times: the next announce is 2001, one after the
    // last announce at 2000.
    EXPECT_EQ(destination->next_announce_time(2000), 2001u);
}

}  // namespace
}  // namespace vesk::rns
