#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rns/bounded_map.h"
#include "rns/common.h"
#include "rns/crypto.h"
#include "rns/error.h"

namespace vesk::rns {

// A Reticulum identity: an X25519 key pair for encryption and an Ed25519 key pair for
// signatures, with or without the private halves. Copies share the immutable keys; every
// method may be called concurrently.
class Identity {
public:
    // Fresh keys from the random source.
    static Identity generate();
    // 64 bytes: X25519 private ‖ Ed25519 seed (the reference's identity file form).
    static Result<Identity> from_private_key(ByteView private_key);
    // The 128-hex-digit text of the private key, digits of either case; characters after the
    // 128th are ignored. Fewer digits, or a non-hex character among them, is an error.
    static Result<Identity> from_private_hex(std::string_view text);
    // 64 bytes: X25519 public ‖ Ed25519 public, as announces carry it.
    static Result<Identity> from_public_key(ByteView public_key);

    bool has_private_key() const { return state_->encryption.has_value(); }
    const PublicKey& public_key() const { return state_->public_key; }
    X25519Key encryption_public_key() const;
    std::array<std::uint8_t, 32> signing_public_key() const;
    // Empty for a public-only identity.
    std::optional<PrivateKey> private_key() const;
    // 128 lower-case hex digits; empty for a public-only identity.
    std::string private_hex() const;

    // H16(public key).
    const IdentityHash& hash() const { return state_->hash; }
    std::string hex_hash() const { return to_hex(view(state_->hash)); }

    Result<Signature> sign(ByteView message) const;
    bool verify(ByteView signature, ByteView message) const;

    // Encrypts for this identity: ephemeral X25519 public key ‖ token. The key is
    // HKDF(X25519(ephemeral, target), salt = identity hash); the target is `ratchet` when the
    // peer announced one, else the identity's own X25519 key.
    Bytes encrypt(ByteView plaintext, const std::optional<X25519Key>& ratchet = std::nullopt) const;
    // The reverse with the identity's own X25519 private key.
    Result<Bytes> decrypt(ByteView ciphertext) const;

    bool operator==(const Identity& other) const { return public_key() == other.public_key(); }

private:
    struct State {
        PublicKey public_key{};
        IdentityHash hash{};
        std::optional<crypto::X25519PrivateKey> encryption;
        std::optional<crypto::Ed25519PrivateKey> signing;
    };
    explicit Identity(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    static Identity from_state(State state);

    std::shared_ptr<const State> state_;
};

// The SINGLE-destination box, for a given recipient key and salt (identity hash). Draws a
// fresh ephemeral key and IV from the random source.
Bytes encrypt_to(const X25519Key& recipient, const IdentityHash& salt, ByteView plaintext);
Result<Bytes> decrypt_with(const crypto::X25519PrivateKey& recipient, const IdentityHash& salt,
                           ByteView ciphertext);

// Ratchet id: the first 10 bytes of SHA-256 of the ratchet public key.
std::array<std::uint8_t, 10> ratchet_id(const X25519Key& ratchet_public);

// What an accepted announce taught us about a destination.
struct KnownDestination {
    Identity identity;
    Bytes app_data;  // empty when the announce carried none
    Hash packet_hash{};
    std::chrono::steady_clock::time_point last_heard{};
    std::optional<X25519Key> ratchet;  // the latest ratchet announced, if any
    std::chrono::steady_clock::time_point ratchet_heard{};
};

// Peers' identities by destination hash: bounded (oldest heard evicted first) and expiring.
// Not thread-safe: the transport locks around it.
class KnownDestinations {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    KnownDestinations(std::size_t capacity, std::chrono::seconds expiry,
                      std::chrono::seconds ratchet_expiry);

    // Records an announce. Fails (and records nothing) when another public key is on record
    // for the hash. An announce without a ratchet keeps the ratchet heard before, as the
    // reference does.
    Result<void> remember(const DestinationHash& destination, const Identity& identity,
                          ByteView app_data, const Hash& packet_hash,
                          const std::optional<X25519Key>& ratchet, TimePoint now);
    // Checks the public key alone (the same rule as remember, without recording).
    bool conflicts(const DestinationHash& destination, const PublicKey& public_key) const;
    const KnownDestination* recall(const DestinationHash& destination) const;
    // The ratchet to encrypt to, unless it is older than the ratchet expiry.
    std::optional<X25519Key> ratchet(const DestinationHash& destination, TimePoint now) const;
    void forget(const DestinationHash& destination) { table_.erase(destination); }
    // Drops entries not heard for the expiry.
    std::size_t expire(TimePoint now);
    std::size_t size() const { return table_.size(); }

private:
    BoundedMap<DestinationHash, KnownDestination> table_;
    std::chrono::seconds expiry_;
    std::chrono::seconds ratchet_expiry_;
};

}  // namespace vesk::rns
