#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>

#include "rns/common.h"
#include "rns/error.h"

// Thin wrappers over OpenSSL 3 for the primitives the wire protocol uses. Every function may
// be called from any thread.
namespace vesk::rns::crypto {

Hash sha256(ByteView data);
// SHA-256 over the parts joined, without joining them in memory.
Hash sha256(std::initializer_list<ByteView> parts);
std::array<std::uint8_t, 64> sha512(ByteView data);

// First 16 bytes of SHA-256.
TruncatedHash truncated_hash(ByteView data);

Hash hmac_sha256(ByteView key, ByteView data);
Hash hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// HMAC-SHA256 under one key, its two padded key blocks hashed once when it is made: each MAC
// then hashes only the message. Immutable, so any number of threads may use one at once.
class HmacSha256 {
public:
    // A SHA-256 state (OpenSSL's SHA256_CTX) after one padded key block.
    struct State {
        alignas(8) std::array<std::uint8_t, 112> bytes{};
    };

    explicit HmacSha256(ByteView key);
    HmacSha256(const HmacSha256&) = default;
    HmacSha256& operator=(const HmacSha256&) = default;
    ~HmacSha256();

    Hash mac(std::initializer_list<ByteView> parts) const;
    // Writes the 32-byte MAC to `out` (lets a caller finish a token in its own buffer).
    void mac(std::initializer_list<ByteView> parts, std::uint8_t* out) const;

private:
    State inner_;
    State outer_;
};

// HKDF-SHA256 (RFC 5869); an empty salt means 32 zero bytes, as the reference does.
Bytes hkdf(std::size_t length, ByteView ikm, ByteView salt, ByteView info = {});

// AES-256-CBC with PKCS#7 padding. Encryption appends to `out`; decryption appends the
// plaintext and fails on bad length or padding, leaving `out` as it was.
void aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext, Bytes& out);
Result<void> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext, Bytes& out);

// X25519 (RFC 7748). Private keys are the raw 32 input bytes; clamping happens inside.
class X25519PrivateKey {
public:
    static Result<X25519PrivateKey> from_bytes(const X25519Key& private_key);
    static X25519PrivateKey generate();  // from random_bytes()
    const X25519Key& private_bytes() const { return private_; }
    const X25519Key& public_key() const { return public_; }
    // Fails on a low-order peer key (all-zero shared secret).
    Result<X25519Key> exchange(const X25519Key& peer_public) const;

private:
    struct Key;
    X25519PrivateKey() = default;
    X25519Key private_{};
    X25519Key public_{};
    std::shared_ptr<Key> key_;  // immutable after construction, shared by copies
};

// Ed25519 (RFC 8032, plain). The private key is the 32-byte seed.
class Ed25519PrivateKey {
public:
    static Result<Ed25519PrivateKey> from_seed(const std::array<std::uint8_t, 32>& seed);
    const std::array<std::uint8_t, 32>& seed() const { return seed_; }
    const std::array<std::uint8_t, 32>& public_key() const { return public_; }
    Signature sign(ByteView message) const;

private:
    struct Key;
    Ed25519PrivateKey() = default;
    std::array<std::uint8_t, 32> seed_{};
    std::array<std::uint8_t, 32> public_{};
    std::shared_ptr<Key> key_;  // immutable after construction, shared by copies
};

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, ByteView message,
                    ByteView signature);

// Cryptographically strong random bytes, from the OS unless a test installed a source.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> out{};
    random_bytes(out);
    return out;
}

// Replaces the random source process-wide while it lives (tests only: it makes IVs,
// ephemeral keys, announce random parts and path request tags predictable).
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
class ScopedRandomSource {
public:
    explicit ScopedRandomSource(RandomSource source);
    ~ScopedRandomSource();
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;
};

// The reference's modified Fernet: IV ‖ AES-256-CBC(PKCS7(plaintext)) ‖ HMAC-SHA256(IV ‖ C).
// The 64-byte key is the HMAC key followed by the AES key. No version byte, no timestamp.
class Token {
public:
    using Key = std::array<std::uint8_t, derived_key_length>;
    using Iv = std::array<std::uint8_t, 16>;

    explicit Token(const Key& key);
    Token(const Token&) = default;
    Token& operator=(const Token&) = default;
    ~Token();
    static Result<Token> from_key(ByteView key);  // exactly 64 bytes

    // Token length for an n-byte plaintext.
    static constexpr std::size_t encrypted_size(std::size_t n) {
        return 16 + 16 * (n / 16 + 1) + 32;
    }

    Bytes encrypt(ByteView plaintext) const;  // fresh random IV
    // Appends the token to `out` (lets a caller build a packet in one buffer).
    void encrypt(ByteView plaintext, const Iv& iv, Bytes& out) const;
    Result<Bytes> decrypt(ByteView token) const;
    // Appends the plaintext to `out`; on any failure (length, HMAC, padding) `out` is left
    // as it was.
    Result<void> decrypt(ByteView token, Bytes& out) const;

private:
    HmacSha256 hmac_;
    std::array<std::uint8_t, 32> aes_key_{};
};

// A random IV (public on the wire), from the generator random_bytes() uses but through a
// per-thread buffer of 256 IVs: one generator call costs more than encrypting a whole packet.
// A forked child refills before its first use. A ScopedRandomSource takes over here too.
Token::Iv random_iv();

}  // namespace vesk::rns::crypto
