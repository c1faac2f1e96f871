/*
 * Checks the crypto wrappers against published digests and recorded reference values, from the
 * primitives up to the token format. Hashes, HMAC, HKDF, X25519 and Ed25519 come first, because
 * the token tests rely on them. A token is a 16-byte IV, then AES-256-CBC ciphertext, then a
 * 32-byte HMAC, and its 64-byte key is the HKDF output checked earlier. Two helpers craft tokens
 * with a valid HMAC and bad padding, so that the padding check can be tested on its own. The
 * remaining tests cover state kept per thread, block boundaries and replacement of the random
 * source.
 */
#include "rns/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "vectors.h"

namespace vesk::rns {
namespace {

using testing::concat;
using testing::hex;
using testing::hex_array;
using testing::vectors;

TEST(Crypto, HashesMatchKnownDigests) {
    EXPECT_EQ(to_hex(view(crypto::sha256(view(std::string_view("abc"))))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto& identity = vectors()["identity"];
    EXPECT_EQ(to_hex(view(crypto::sha256(hex(identity["public_key"])))),
              identity["identity_hash_full_sha256"].get<std::string>());
    // The parts form hashes the same bytes as one buffer.
    Bytes whole = hex(identity["public_key"]);
    ByteView all(whole);
    // The split at byte 10 falls inside a hash block, so the parts have to be fed into one running
    // hash and not hashed separately.
    EXPECT_EQ(crypto::sha256({all.first(10), all.subspan(10)}), crypto::sha256(all));
    // Only the first 32 hex digits, which are 16 of the 64 digest bytes, are compared.
    EXPECT_EQ(to_hex(view(crypto::sha512(view(std::string_view("abc"))))).substr(0, 32),
              "ddaf35a193617abacc417349ae204131");
}

TEST(Crypto, HmacMatchesKnownMacsForKeysOfEveryLength) {
    struct Case {
        std::string_view name;
        Bytes key;
        std::string_view data;
        std::string_view mac;
    };
    const Case cases[] = {
        {"empty key and message",
         {},
         "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        // RFC 4231 test cases 2 and 1.
        {"four-byte key",
         {'J', 'e', 'f', 'e'},
         "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"20-byte key", Bytes(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"key of exactly one block", Bytes(64, 0x0b), "Hi There",
         "21cd586aeca0579d99a1c938127c92525a371f807bc5ba6eb78bc825bd4f2be3"},
        // RFC 4231 test case 6: a key longer than the block is hashed first.
        {"key longer than a block", Bytes(131, 0xaa),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ByteView data = view(c.data);
        EXPECT_EQ(to_hex(view(crypto::hmac_sha256(c.key, data))), c.mac);
        // One keyed MAC serves message after message, whole or in parts.
        const crypto::HmacSha256 keyed(c.key);
        // The second pass fails if computing a MAC changes the keyed state, since both passes use
        // the same object and expect the same value.
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(to_hex(view(keyed.mac({data}))), c.mac);
            // The message is cut in two with an empty part in between, which must not affect the
            // result. "Hi There" becomes 4 + 0 + 4 bytes, and for the empty message all three
            // parts are empty.
            const std::size_t half = data.size() / 2;
            EXPECT_EQ(to_hex(view(keyed.mac({data.first(half), {}, data.subspan(half)}))), c.mac);
        }
    }
}

TEST(Crypto, HkdfAndX25519MatchTheReferenceToken) {
    const auto& token = vectors()["token"];
    auto recipient = crypto::X25519PrivateKey::from_bytes(
        hex_array<32>(vectors()["identity"]["x25519_private"]));
    auto ephemeral =
        crypto::X25519PrivateKey::from_bytes(hex_array<32>(token["ephemeral_private"]));
    ASSERT_TRUE(recipient && ephemeral);
    EXPECT_EQ(to_hex(view(ephemeral->public_key())), token["ephemeral_public"]);

    // Both sides of the exchange reach the same secret.
    auto shared = ephemeral->exchange(recipient->public_key());
    auto reverse = recipient->exchange(ephemeral->public_key());
    ASSERT_TRUE(shared && reverse);
    EXPECT_EQ(to_hex(view(*shared)), token["shared_secret"]);
    EXPECT_EQ(*shared, *reverse);

    // The raw shared secret is not used as a key. HKDF stretches it to 64 bytes, and that is the
    // value reference_token loads as its key.
    Bytes derived = crypto::hkdf(64, view(*shared), hex(token["hkdf"]["salt"]));
    EXPECT_EQ(to_hex(derived), token["derived_key"]);
}

TEST(Crypto, HkdfWithoutSaltUsesZeroSalt) {
    Bytes ikm(22, 0x0b);
    const std::array<std::uint8_t, 32> zeros{};
    // An absent salt has to act like 32 zero bytes, the output length of SHA-256, as HKDF defines
    // it. Passing the zeros explicitly checks this apart from the known answer below.
    EXPECT_EQ(crypto::hkdf(42, ikm, {}), crypto::hkdf(42, ikm, view(zeros)));
    // RFC 5869 test case 3 (zero-length salt and info).
    EXPECT_EQ(to_hex(crypto::hkdf(42, ikm, {})),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
              "9d201395faa4b61a96c8");
}

TEST(Crypto, X25519RefusesLowOrderPeerKey) {
    auto key = crypto::X25519PrivateKey::generate();
    EXPECT_FALSE(key.exchange(X25519Key{}));
}

TEST(Crypto, Ed25519SignsLikeTheReference) {
    const auto& identity = vectors()["identity"];
    const auto& signature = vectors()["signature"];
    auto key =
        crypto::Ed25519PrivateKey::from_seed(hex_array<32>(identity["ed25519_private_seed"]));
    ASSERT_TRUE(key);
    EXPECT_EQ(to_hex(view(key->public_key())), identity["ed25519_public"]);
    const std::string text = signature["message_utf8"];
    // Ed25519 uses no randomness when signing, so the signature can be compared with the recorded
    // one and not merely verified.
    Signature made = key->sign(view(std::string_view(text)));
    EXPECT_EQ(to_hex(view(made)), signature["signature"]);

    EXPECT_TRUE(
        crypto::ed25519_verify(key->public_key(), view(std::string_view(text)), view(made)));
    // From here on each check changes one input: a single bit of the signature, then the message,
    // then the signature length, cut from 64 to 63 bytes.
    Signature flipped = made;
    flipped[10] ^= 0x01;
    EXPECT_FALSE(
        crypto::ed25519_verify(key->public_key(), view(std::string_view(text)), view(flipped)));
    EXPECT_FALSE(
        crypto::ed25519_verify(key->public_key(), view(std::string_view("other")), view(made)));
    EXPECT_FALSE(crypto::ed25519_verify(key->public_key(), view(std::string_view(text)),
                                        view(made).first(63)));
}

crypto::Token reference_token() {
    return crypto::Token(hex_array<64>(vectors()["token"]["derived_key"]));
}

// A token of one block that decrypts to `block` (16 bytes, no padding added) under a valid
// HMAC: only the padding check can refuse it.
Bytes token_of_block(const crypto::Token::Key& key, const Bytes& block) {
    const crypto::Token::Iv iv{};
    Bytes token(iv.begin(), iv.end());
    // The two halves of the key have separate jobs: the last 32 bytes encrypt and the first 32
    // authenticate. Swapping them would make the HMAC check fail before the padding is looked at.
    crypto::aes256_cbc_encrypt(ByteView(key).subspan(32), view(iv), block, token);
    // Encrypting a full 16-byte block adds a whole padding block, so the buffer holds 16 + 32 = 48
    // bytes. Cutting it to 32 keeps the IV and the first ciphertext block, which still decrypts
    // correctly because a CBC block does not depend on later ones.
    token.resize(32);  // without the block our padding added
    // The HMAC has to be computed after the cut, over exactly the IV and ciphertext that are kept.
    // Otherwise the token would be refused for its MAC and the padding check would never run.
    const Hash mac = crypto::hmac_sha256(ByteView(key).first(32), token);
    token.insert(token.end(), mac.begin(), mac.end());
    return token;
}

// 16 bytes: `count` × `value` at the end, zeros before.
Bytes ending_in(std::size_t count, std::uint8_t value) {
    Bytes block(16, 0);
    // `count` must not exceed 16, the size of the block. For example, ending_in(4, 5) gives twelve
    // zeros and then four bytes of 5.
    std::fill(block.end() - static_cast<std::ptrdiff_t>(count), block.end(), value);
    return block;
}

TEST(Token, EncryptsLikeTheReferenceWithItsIv) {
    const auto& token = vectors()["token"];
    Bytes out;
    reference_token().encrypt(hex(token["plaintext"]), hex_array<16>(token["iv"]), out);
    Bytes expected = hex(token["token"]);
    // The identity token is the ephemeral key followed by this token.
    EXPECT_EQ(to_hex(out), to_hex(ByteView(expected).subspan(32)));
    // The ciphertext is what remains after the 16-byte IV in front and the 32-byte HMAC at the
    // end, hence 48 bytes less than the whole.
    EXPECT_EQ(to_hex(ByteView(out).subspan(16, out.size() - 48)),
              token["aes_ciphertext"].get<std::string>());
    EXPECT_EQ(to_hex(ByteView(out).last(32)), token["hmac"].get<std::string>());
    EXPECT_EQ(out.size(), crypto::Token::encrypted_size(hex(token["plaintext"]).size()));
}

TEST(Token, DecryptsTheReferenceToken) {
    const auto& token = vectors()["token"];
    Bytes body = hex(token["token"]);
    auto plain = reference_token().decrypt(ByteView(body).subspan(32));
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, hex(token["plaintext"]));
}

TEST(Token, RejectsAnyChangedOrTruncatedToken) {
    Bytes body = hex(vectors()["token"]["token"]);
    const Bytes good(body.begin() + 32, body.end());
    const auto key = hex_array<64>(vectors()["token"]["derived_key"]);
    struct Case {
        const char* name;
        Bytes token;
    };
    auto flip = [&](std::size_t at) {
        Bytes t = good;
        t[at] ^= 0x80;
        return t;
    };
    // A `changed_at` of 0 means no change, so the first byte of the block cannot be altered
    // through this helper. The change is made before encryption, which keeps the HMAC valid.
    auto unpadded = [&](Bytes block, std::size_t changed_at = 0) {
        if (changed_at != 0) block[changed_at] ^= 0x80;
        return token_of_block(key, block);
    };
    // The first seven cases break the token from outside, and the last four carry a valid HMAC
    // with wrong padding. A last byte of 0 or 17 is outside the range 1 to 16. ending_in(4, 5)
    // claims five padding bytes but has four. In the final case bytes 13 to 15 are 3, and byte 14
    // then becomes 0x83, so they no longer agree.
    const Case cases[] = {
        {"IV byte", flip(3)},
        {"ciphertext byte", flip(20)},
        {"HMAC byte", flip(good.size() - 1)},
        {"HMAC cut off", Bytes(good.begin(), good.end() - 32)},
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"IV and HMAC only", Bytes(48, 0)},
        {"empty", Bytes{}},
        {"padding byte zero", unpadded(ending_in(1, 0))},
        {"padding longer than a block", unpadded(ending_in(16, 17))},
        {"one padding byte short", unpadded(ending_in(4, 5))},
        {"padding bytes that disagree", unpadded(ending_in(3, 3), 14)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = reference_token().decrypt(c.token);
        ASSERT_FALSE(plain);
        // All cases report the same kind, so a caller cannot tell a wrong HMAC from wrong padding.
        EXPECT_EQ(plain.error().kind(), Error::Kind::DecryptionFailed);
        // Decrypting into the caller's buffer leaves what it held untouched.
        Bytes out{'k', 'e', 'p', 't'};
        EXPECT_FALSE(reference_token().decrypt(c.token, out));
        EXPECT_EQ(out, (Bytes{'k', 'e', 'p', 't'}));
    }
    Bytes out{'k', 'e', 'p', 't'};
    ASSERT_TRUE(reference_token().decrypt(good, out));
    // On success the plaintext is appended after the existing content and does not replace it.
    EXPECT_EQ(out, concat({view(std::string_view("kept")), hex(vectors()["token"]["plaintext"])}));
}

TEST(Token, EveryCallOfAThreadGivesTheReferenceBytes) {
    const auto& token = vectors()["token"];
    const Bytes plaintext = hex(token["plaintext"]);
    const Bytes body = hex(token["token"]);
    const Bytes expected(body.begin() + 32, body.end());
    const crypto::Token other(crypto::random_array<64>());
    const auto key = hex_array<64>(token["derived_key"]);
    // A thread keeps its cipher state from call to call: each round leaves it after another
    // key, another length, a decryption or one refused for its padding, and the reference bytes
    // still come out.
    auto rounds = [&] {
        for (std::size_t round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            // The buffer starts with one byte so that encryption has to append. The HMAC must then
            // cover only the new token and not this prefix, or the comparison below would fail.
            Bytes sealed{0x01};
            reference_token().encrypt(plaintext, hex_array<16>(token["iv"]), sealed);
            EXPECT_EQ(sealed, concat({Bytes{0x01}, expected}));
            EXPECT_EQ(reference_token().decrypt(expected), plaintext);
            EXPECT_EQ(reference_token().decrypt(ByteView(sealed).subspan(1)), plaintext);
            // The lengths are 0, 7, 14 and 21 bytes. The first three pad to one block and the last
            // to two, so the kept cipher state sees different sizes.
            const Bytes others = other.encrypt(Bytes(round * 7, 0x33));
            EXPECT_EQ(other.decrypt(others), Bytes(round * 7, 0x33));
            // The two refusals stop at different points. This token was made under another key and
            // fails its HMAC, while the next one passes the HMAC and fails only after it has been
            // decrypted.
            EXPECT_FALSE(reference_token().decrypt(others));
            EXPECT_FALSE(reference_token().decrypt(token_of_block(key, ending_in(1, 0))));
        }
    };
    rounds();
    // The second run starts on a new thread, with cipher state that no earlier test has used. It
    // is joined at once, so the two runs never overlap.
    std::thread(rounds).join();
}

TEST(Token, RoundTripsEveryPaddingLength) {
    auto token = crypto::Token(crypto::random_array<64>());
    // The lengths sit on and around block boundaries. Padding is always added, so 15 bytes grow to
    // 16, but 16 grow to 32 and 32 to 48.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 399u}) {
        SCOPED_TRACE(n);
        Bytes plain(n, 0x5a);
        Bytes sealed = token.encrypt(plain);
        EXPECT_EQ(sealed.size(), crypto::Token::encrypted_size(n));
        auto opened = token.decrypt(sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
    // The key must supply both halves, so 32 bytes are refused where 64 are needed.
    EXPECT_FALSE(crypto::Token::from_key(Bytes(32, 1)));
}

TEST(Random, InjectedSourceReplacesTheOsUntilItEnds) {
    {
        // The replacement lasts until the closing brace of this block. The check after it would
        // fail if the fixed source stayed in place, since both arrays would then be filled with
        // 0x42.
        crypto::ScopedRandomSource fixed(
            [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0x42); });
        EXPECT_EQ(crypto::random_array<4>(), (std::array<std::uint8_t, 4>{0x42, 0x42, 0x42, 0x42}));
    }
    // Two real 16-byte draws are equal with a chance of 1 in 2^128, so this does not fail by
    // accident in practice.
    EXPECT_NE(crypto::random_array<16>(), crypto::random_array<16>());
}

}  // namespace
}  // namespace vesk::rns
