/*
 * Checks identity keys, signatures and encrypted tokens byte for byte against the reference
 * vectors, then the table that remembers which identity belongs to a destination. Encryption draws
 * random bytes, so the tests that compare its output keep a FixedRandom in scope, loaded with the
 * ephemeral key and IV of the vector. The table tests hand in each time point as an argument, so
 * expiry is reached through offsets from t0 without waiting.
 */
#include "rns/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "vectors.h"

namespace vesk::rns {
namespace {

using testing::concat;
using testing::FixedRandom;
using testing::hex;
using testing::hex_array;
using testing::vectors;

// Throws if the private key is refused, which ends the test with the library's own message instead
// of dereferencing an empty result.
Identity reference_identity(const char* name = "identity") {
    auto identity = Identity::from_private_key(hex(vectors()[name]["private_key"]));
    if (!identity) throw std::runtime_error(identity.error().message());
    return *identity;
}

TEST(Identity, KeysAndHashMatchTheReference) {
    for (const char* name : {"identity", "identity_b"}) {
        SCOPED_TRACE(name);
        const auto& v = vectors()[name];
        Identity identity = reference_identity(name);
        EXPECT_EQ(to_hex(view(identity.public_key())), v["public_key"]);
        EXPECT_EQ(to_hex(view(identity.encryption_public_key())), v["x25519_public"]);
        EXPECT_EQ(to_hex(view(identity.signing_public_key())), v["ed25519_public"]);
        EXPECT_EQ(identity.hex_hash(), v["identity_hash"]);
        EXPECT_EQ(identity.private_hex(), v["private_key"]);

        // The public key alone is enough to derive the same hash. Without the private half,
        // private_hex gives an empty string and sign gives an error.
        auto public_only = Identity::from_public_key(hex(v["public_key"]));
        ASSERT_TRUE(public_only);
        EXPECT_FALSE(public_only->has_private_key());
        EXPECT_EQ(public_only->hash(), identity.hash());
        EXPECT_EQ(public_only->private_hex(), "");
        EXPECT_FALSE(public_only->sign(view(std::string_view("x"))));
    }
}

TEST(Identity, PrivateHexTextRules) {
    const std::string good = vectors()["identity"]["private_key"];
    std::string upper = good;
    // std::toupper needs a value that fits unsigned char, and a plain char may be negative.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::string non_hex = good;
    // Index 127 is the last digit that counts, so this tests the very edge of the 128 that are
    // read.
    non_hex[127] = 'g';
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"lower case", good, true},
        {"upper case", upper, true},
        {"characters after the 128th are ignored", good + "ff\n", true},
        {"127 digits", good.substr(0, 127), false},
        {"non-hex among the first 128", non_hex, false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto identity = Identity::from_private_hex(c.text);
        // ASSERT leaves the test on a mismatch, before the result is dereferenced for a text that
        // was wrongly refused. An accepted text comes back in lower case and without its extra
        // characters, so it equals good in all three accepted cases.
        ASSERT_EQ(identity.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(identity->private_hex(), good);
        }
    }
    // Both raw forms take 64 bytes; these miss by one, below and above.
    EXPECT_FALSE(Identity::from_private_key(Bytes(63, 1)));
    EXPECT_FALSE(Identity::from_public_key(Bytes(65, 1)));
}

TEST(Identity, GeneratedIdentitiesRoundTripThroughText) {
    Identity a = Identity::generate();
    Identity b = Identity::generate();
    EXPECT_NE(a.hash(), b.hash());
    auto again = Identity::from_private_hex(a.private_hex());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), a.public_key());
    EXPECT_EQ(a.private_hex().size(), 128u);
}

TEST(Identity, SignsAndVerifiesLikeTheReference) {
    Identity identity = reference_identity();
    const std::string text = vectors()["signature"]["message_utf8"];
    auto signature = identity.sign(view(std::string_view(text)));
    ASSERT_TRUE(signature);
    // Ed25519 derives its nonce from the key and the message, so the same input gives the same
    // signature and no randomness has to be fixed here.
    EXPECT_EQ(to_hex(view(*signature)), vectors()["signature"]["signature"]);
    EXPECT_TRUE(identity.verify(view(*signature), view(std::string_view(text))));
    EXPECT_FALSE(
        reference_identity("identity_b").verify(view(*signature), view(std::string_view(text))));
}

// Ephemeral key first, then the IV: the order in which encryption draws randomness.
Bytes token_randomness() {
    const auto& token = vectors()["token"];
    return concat({hex(token["ephemeral_private"]), hex(token["iv"])});
}

TEST(Identity, EncryptsLikeTheReferenceWithItsRandomness) {
    const auto& token = vectors()["token"];
    Identity recipient = reference_identity();
    {
        // Must exist before encrypt draws from it. Each block loads a fresh copy, because the
        // first encryption has already consumed its own.
        FixedRandom random(token_randomness());
        EXPECT_EQ(to_hex(recipient.encrypt(hex(token["plaintext"]))), token["token"]);
    }
    {
        // To the announced ratchet: same salt (the identity hash), other key.
        FixedRandom random(token_randomness());
        const auto& ratchet = vectors()["token_to_ratchet"];
        EXPECT_EQ(to_hex(recipient.encrypt(hex(token["plaintext"]),
                                           hex_array<32>(ratchet["ratchet_public"]))),
                  ratchet["token"]);
    }
}

TEST(Identity, DecryptsReferenceTokens) {
    const auto& token = vectors()["token"];
    Identity recipient = reference_identity();
    auto plain = recipient.decrypt(hex(token["token"]));
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, hex(token["plaintext"]));

    const auto& ratchet = vectors()["token_to_ratchet"];
    auto ratchet_key = crypto::X25519PrivateKey::from_bytes(
        hex_array<32>(vectors()["announce_with_ratchet"]["ratchet_private"]));
    ASSERT_TRUE(ratchet_key);
    EXPECT_EQ(to_hex(view(ratchet_key->public_key())), ratchet["ratchet_public"]);
    // The identity hash is passed separately because the ratchet key does not reveal whose hash
    // salted the token.
    auto from_ratchet = decrypt_with(*ratchet_key, recipient.hash(), hex(ratchet["token"]));
    ASSERT_TRUE(from_ratchet);
    EXPECT_EQ(*from_ratchet, hex(token["plaintext"]));
    // The identity key alone cannot open a token sealed to the ratchet.
    EXPECT_FALSE(recipient.decrypt(hex(ratchet["token"])));
    EXPECT_EQ(to_hex(view(ratchet_id(ratchet_key->public_key()))),
              vectors()["announce_with_ratchet"]["ratchet_id"]);
}

TEST(Identity, DecryptionFailuresAreErrors) {
    Identity recipient = reference_identity();
    Bytes token = hex(vectors()["token"]["token"]);
    struct Case {
        const char* name;
        Bytes ciphertext;
    };
    // Alters a copy, so each case starts from the intact token.
    auto flip = [&](std::size_t at) {
        Bytes t = token;
        t[at] ^= 0x01;
        return t;
    };
    // The token begins with the 32-byte ephemeral key, so changing byte 0 leads to another shared
    // secret, and it ends with the HMAC, where the fifth byte from the end lies. Cut to 32 bytes,
    // it has a key but nothing to decrypt.
    const Case cases[] = {
        {"ephemeral key changed", flip(0)},
        {"HMAC changed", flip(token.size() - 5)},
        {"truncated", Bytes(token.begin(), token.begin() + 80)},
        {"ephemeral key only", Bytes(token.begin(), token.begin() + 32)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(recipient.decrypt(c.ciphertext));
    }
    auto public_only = Identity::from_public_key(view(recipient.public_key()));
    // The token is intact here, so the refusal comes from the missing private key alone, and it
    // has an error kind of its own.
    auto refused = public_only->decrypt(token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::NoPrivateKey);
}

class KnownDestinationsTest : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;
    // Room for 3 entries; an entry expires after 100 s and a ratchet after 1000 s.
    KnownDestinations table{3, std::chrono::seconds(100), std::chrono::seconds(1000)};
    Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
    Identity a = Identity::generate();
    Identity b = Identity::generate();
    // The identity's own hash serves as the destination hash; remember takes the pair without
    // requiring that one be derived from the other.
    DestinationHash hash_a = a.hash();
    DestinationHash hash_b = b.hash();
    Hash packet{};
};

TEST_F(KnownDestinationsTest, RefusesAnotherKeyForAKnownDestination) {
    ASSERT_TRUE(table.remember(hash_a, a, Bytes{1}, packet, std::nullopt, t0));
    auto conflict = table.remember(hash_a, b, Bytes{2}, packet, std::nullopt, t0);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind(), Error::Kind::KeyConflict);
    // The refused call left the entry as it was, with the app data of the first announce and not
    // Bytes{2}.
    EXPECT_EQ(table.recall(hash_a)->app_data, Bytes{1});
    // The same key again updates the app data.
    ASSERT_TRUE(table.remember(hash_a, a, Bytes{3}, packet, std::nullopt, t0));
    EXPECT_EQ(table.recall(hash_a)->app_data, Bytes{3});
}

TEST_F(KnownDestinationsTest, KeepsTheRatchetUntilItExpires) {
    const X25519Key ratchet = crypto::random_array<32>();
    ASSERT_TRUE(table.remember(hash_a, a, {}, packet, ratchet, t0));
    // A later announce without a ratchet does not clear it.
    ASSERT_TRUE(table.remember(hash_a, a, {}, packet, std::nullopt, t0 + std::chrono::seconds(50)));
    // The ratchet's age runs from t0, when it was heard, and the limit is inclusive: 1000 s is
    // still valid and 1001 s is not. Counted from the announce at t0 + 50 s, the age at the second
    // check would be 951 s and the ratchet would still be returned. The entry itself is long past
    // 100 s, but it stays because expire is not called.
    EXPECT_EQ(table.ratchet(hash_a, t0 + std::chrono::seconds(1000)), ratchet);
    EXPECT_EQ(table.ratchet(hash_a, t0 + std::chrono::seconds(1001)), std::nullopt);
}

TEST_F(KnownDestinationsTest, IsBoundedAndExpires) {
    for (int i = 0; i < 5; ++i) {
        Identity peer = Identity::generate();
        ASSERT_TRUE(table.remember(peer.hash(), peer, {}, packet, std::nullopt,
                                   t0 + std::chrono::seconds(i)));
    }
    // Five peers arrive a second apart in a table of three, so the two heard first, at t0 and
    // t0+1, have made room.
    EXPECT_EQ(table.size(), 3u);
    // Entries heard at t0+2, t0+3, t0+4; expiry 100 s.
    EXPECT_EQ(table.expire(t0 + std::chrono::seconds(104)), 2u);
    // The ages were 102, 101 and 100 s. An entry exactly at the limit stays, so two go and one is
    // left.
    EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace vesk::rns
