/*
 * Builds identities from private or public key bytes and uses them to sign, verify, encrypt and
 * decrypt, and keeps a table of the identities heard for destinations. Both factories end in
 * from_state, which derives the hash and freezes the state that copies share. Encryption and
 * decryption meet in box_token, where each side combines its own private key with the other's
 * public key and the same salt. A ratchet from the table can stand in for the recipient's key,
 * while the salt stays the identity hash.
 */
#include "rns/identity.h"

#include <cstring>
#include <stdexcept>

namespace vesk::rns {

// The one place where a State becomes an Identity: the hash is computed here, so it cannot
// disagree with the public key, and the state is const from then on.
Identity Identity::from_state(State state) {
    state.hash = crypto::truncated_hash(view(state.public_key));
    return Identity(std::make_shared<const State>(std::move(state)));
}

// The random array is a temporary that lives until from_private_key returns, which is long enough
// because the keys are built from copies. A failure becomes an exception, since no caller input
// could have caused it.
Identity Identity::generate() {
    auto identity = from_private_key(view(crypto::random_array<key_size>()));
    if (!identity) throw std::runtime_error("identity generation: " + identity.error().message());
    return std::move(*identity);
}

// Bytes 0 to 31 make the X25519 key and bytes 32 to 63 the Ed25519 seed. Both public halves are
// derived from them, so a caller cannot supply a mismatched pair.
Result<Identity> Identity::from_private_key(ByteView private_key) {
    if (private_key.size() != key_size) {
        return fail(Error::Kind::InvalidArgument, "private key must be 64 bytes");
    }
    auto encryption = crypto::X25519PrivateKey::from_bytes(take<32>(private_key.first(32)));
    if (!encryption) return unexpected(encryption.error());
    auto signing = crypto::Ed25519PrivateKey::from_seed(take<32>(private_key.subspan(32)));
    if (!signing) return unexpected(signing.error());
    State state;
    // The public halves are copied out before the key objects are moved into the state below.
    std::copy(encryption->public_key().begin(), encryption->public_key().end(),
              state.public_key.begin());
    std::copy(signing->public_key().begin(), signing->public_key().end(),
              state.public_key.begin() + 32);
    state.encryption = std::move(*encryption);
    state.signing = std::move(*signing);
    return from_state(std::move(state));
}

// The length check comes first so that the substr always yields exactly 128 digits, which decode
// to the 64 bytes from_private_key demands.
Result<Identity> Identity::from_private_hex(std::string_view text) {
    if (text.size() < 2 * key_size) {
        return fail(Error::Kind::InvalidArgument, "identity text shorter than 128 hex digits");
    }
    auto bytes = from_hex(text.substr(0, 2 * key_size));
    if (!bytes) return fail(Error::Kind::InvalidArgument, "identity text is not hexadecimal");
    return from_private_key(*bytes);
}

// Leaves both private members empty, which is what makes sign, decrypt and private_key refuse
// later. Only the length is checked here; a key that X25519 cannot use shows up when encrypt_to
// throws.
Result<Identity> Identity::from_public_key(ByteView public_key) {
    if (public_key.size() != key_size) {
        return fail(Error::Kind::InvalidArgument, "public key must be 64 bytes");
    }
    State state;
    state.public_key = take<key_size>(public_key);
    return from_state(std::move(state));
}

X25519Key Identity::encryption_public_key() const { return take<32>(view(state_->public_key)); }

std::array<std::uint8_t, 32> Identity::signing_public_key() const {
    return take<32>(view(state_->public_key).subspan(32));
}

// has_private_key looks at the encryption key alone, yet the signing key is dereferenced too. That
// holds because from_private_key sets both and from_public_key neither; a factory setting just one
// would break it.
std::optional<PrivateKey> Identity::private_key() const {
    if (!has_private_key()) return std::nullopt;
    PrivateKey key{};
    const auto& x = state_->encryption->private_bytes();
    const auto& seed = state_->signing->seed();
    std::copy(x.begin(), x.end(), key.begin());
    std::copy(seed.begin(), seed.end(), key.begin() + 32);
    return key;
}

std::string Identity::private_hex() const {
    auto key = private_key();
    return key ? to_hex(view(*key)) : std::string();
}

Result<Signature> Identity::sign(ByteView message) const {
    if (!state_->signing) return fail(Error::Kind::NoPrivateKey, "cannot sign");
    return state_->signing->sign(message);
}

// ed25519_verify takes the message before the signature, the reverse of this method's order.
bool Identity::verify(ByteView signature, ByteView message) const {
    return crypto::ed25519_verify(signing_public_key(), message, signature);
}

// The salt is the identity hash even when a ratchet is the target. Such a ciphertext does not open
// with decrypt, which uses the identity's own key, but with decrypt_with and the ratchet's private
// key.
Bytes Identity::encrypt(ByteView plaintext, const std::optional<X25519Key>& ratchet) const {
    return encrypt_to(ratchet ? *ratchet : encryption_public_key(), state_->hash, plaintext);
}

Result<Bytes> Identity::decrypt(ByteView ciphertext) const {
    if (!state_->encryption) return fail(Error::Kind::NoPrivateKey, "cannot decrypt");
    return decrypt_with(*state_->encryption, state_->hash, ciphertext);
}

namespace {

// X25519 gives both sides the same secret: the sender passes the ephemeral private key and the
// recipient's public key, the receiver its own private key and the ephemeral public key. The salt
// must match as well, or the derived token keys differ.
Result<crypto::Token> box_token(const crypto::X25519PrivateKey& own, const X25519Key& peer,
                                const IdentityHash& salt) {
    auto shared = own.exchange(peer);
    if (!shared) return unexpected(shared.error());
    Bytes key = crypto::hkdf(derived_key_length, view(*shared), view(salt));
    return crypto::Token(take<derived_key_length>(key));
}

}  // namespace

Bytes encrypt_to(const X25519Key& recipient, const IdentityHash& salt, ByteView plaintext) {
    auto ephemeral = crypto::X25519PrivateKey::generate();
    Bytes out;
    // Reserves the ephemeral key and the whole token at once, so that adding the token need not
    // reallocate.
    out.reserve(32 + crypto::Token::encrypted_size(plaintext.size()));
    out.resize(half_key_size);
    std::memcpy(out.data(), ephemeral.public_key().data(), half_key_size);
    auto token = box_token(ephemeral, recipient, salt);
    if (!token) {
        // Only a low-order recipient key gets here; such a key comes from a forged announce
        // whose signature still verified, which cannot happen for real peers.
        throw std::invalid_argument("encrypt_to: unusable recipient key");
    }
    token->encrypt(plaintext, crypto::random_array<16>(), out);
    return out;
}

Result<Bytes> decrypt_with(const crypto::X25519PrivateKey& recipient, const IdentityHash& salt,
                           ByteView ciphertext) {
    // With "<=", a ciphertext that holds the 32-byte key and the token overhead but no encrypted
    // data is refused as well.
    if (ciphertext.size() <= 32 + token_overhead) {
        return fail(Error::Kind::DecryptionFailed, "ciphertext too short");
    }
    auto token = box_token(recipient, take<32>(ciphertext.first(32)), salt);
    // A failed key agreement is reported as DecryptionFailed, because the peer key came out of the
    // ciphertext; the detail keeps the cause.
    if (!token) return fail(Error::Kind::DecryptionFailed, token.error().detail());
    return token->decrypt(ciphertext.subspan(32));
}

std::array<std::uint8_t, 10> ratchet_id(const X25519Key& ratchet_public) {
    return take<10>(view(crypto::sha256(view(ratchet_public))));
}

KnownDestinations::KnownDestinations(std::size_t capacity, std::chrono::seconds expiry,
                                     std::chrono::seconds ratchet_expiry)
    : table_(capacity), expiry_(expiry), ratchet_expiry_(ratchet_expiry) {}

// A destination not on record never conflicts, so the first key heard for it is the one later
// announces are held to.
bool KnownDestinations::conflicts(const DestinationHash& destination,
                                  const PublicKey& public_key) const {
    const auto* known = table_.find(destination);
    return known && known->identity.public_key() != public_key;
}

Result<void> KnownDestinations::remember(const DestinationHash& destination,
                                         const Identity& identity, ByteView app_data,
                                         const Hash& packet_hash,
                                         const std::optional<X25519Key>& ratchet, TimePoint now) {
    if (conflicts(destination, identity.public_key())) {
        return fail(Error::Kind::KeyConflict, "another public key is known for the destination");
    }
    KnownDestination entry{
        identity, Bytes(app_data.begin(), app_data.end()), packet_hash, now, ratchet, now};
    // The ratchet's own time is carried over with it. If a ratchet was heard at 0 s and a plain
    // announce comes at 100 s, last_heard becomes 100 but ratchet_heard stays 0; otherwise plain
    // announces would keep an old ratchet from expiring. This must precede the put, which replaces
    // the earlier entry.
    if (!ratchet) {
        if (const auto* earlier = table_.find(destination); earlier && earlier->ratchet) {
            entry.ratchet = earlier->ratchet;
            entry.ratchet_heard = earlier->ratchet_heard;
        }
    }
    table_.put(destination, std::move(entry));
    return {};
}

// Null when the destination is unknown. The pointer refers to the table's own entry, so it is
// meant for use before the table changes again.
const KnownDestination* KnownDestinations::recall(const DestinationHash& destination) const {
    return table_.find(destination);
}

// A ratchet exactly as old as the expiry still counts. The empty result can go straight to
// Identity::encrypt, which then uses the identity's own key.
std::optional<X25519Key> KnownDestinations::ratchet(const DestinationHash& destination,
                                                    TimePoint now) const {
    const auto* known = table_.find(destination);
    if (!known || !known->ratchet || now - known->ratchet_heard > ratchet_expiry_) {
        return std::nullopt;
    }
    return known->ratchet;
}

// Stops at the first entry still fresh, so it relies on the table running from oldest to newest
// heard.
std::size_t KnownDestinations::expire(TimePoint now) {
    return table_.erase_oldest_while(
        [&](const auto& entry) { return now - entry.second.last_heard > expiry_; });
}

}  // namespace vesk::rns
