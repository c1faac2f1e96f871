/*
 * Builds named endpoints and derives their addresses: the dotted name is hashed and shortened,
 * then hashed again with the identity's hash if there is one. The factory checks that type,
 * direction and identity fit together, and encryption and decryption rely on that. Name, hashes
 * and identity stay fixed after construction, while callbacks, app data and the announce clock
 * change under one mutex.
 */
#include "rns/destination.h"

#include <algorithm>

#include "rns/crypto.h"

namespace vesk::rns {

Result<std::string> expand_name(std::string_view app_name,
                                const std::vector<std::string>& aspects) {
    // Dots only separate parts. Otherwise app "a.b" and app "a" with aspect "b" would give the
    // same name and so the same hash.
    if (app_name.find('.') != std::string_view::npos) {
        return fail(Error::Kind::InvalidArgument, "dots can't be used in app names");
    }
    std::string name(app_name);
    for (const auto& aspect : aspects) {
        if (aspect.find('.') != std::string::npos) {
            return fail(Error::Kind::InvalidArgument, "dots can't be used in aspects");
        }
        name += '.';
        name += aspect;
    }
    return name;
}

NameHash name_hash(std::string_view full_name) {
    return take<name_hash_length>(view(crypto::sha256(view(full_name))));
}

DestinationHash destination_hash(const NameHash& name_hash,
                                 const std::optional<IdentityHash>& identity_hash) {
    if (!identity_hash) return crypto::truncated_hash(view(name_hash));
    return take<truncated_hash_length>(
        view(crypto::sha256({view(name_hash), view(*identity_hash)})));
}

// After the switch, an identity is present exactly when the type is Single; encrypt() and
// decrypt() dereference it on that basis.
Result<std::shared_ptr<Destination>> Destination::create(std::optional<Identity> identity,
                                                         Direction direction, DestinationType type,
                                                         std::string_view app_name,
                                                         const std::vector<std::string>& aspects) {
    switch (type) {
    case DestinationType::Single:
        if (!identity) return fail(Error::Kind::InvalidArgument, "SINGLE needs an identity");
        if (direction == Direction::In && !identity->has_private_key()) {
            return fail(Error::Kind::NoPrivateKey, "an IN destination needs a private identity");
        }
        break;
    case DestinationType::Plain:
        if (identity) return fail(Error::Kind::InvalidArgument, "PLAIN takes no identity");
        break;
    case DestinationType::Group:
        return fail(Error::Kind::InvalidArgument, "GROUP destinations are not supported");
    case DestinationType::Link:
        return fail(Error::Kind::InvalidArgument, "links are addressed by link id");
    }
    auto full_name = expand_name(app_name, aspects);
    if (!full_name) return unexpected(full_name.error());
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<Destination>(
        new Destination(std::move(identity), direction, type, std::move(*full_name)));
}

// Members initialise in the order the class declares them, and each hash reads the members before
// it, so that declaration order must be kept.
Destination::Destination(std::optional<Identity> identity, Direction direction,
                         DestinationType type, std::string full_name)
    : identity_(std::move(identity)),
      direction_(direction),
      type_(type),
      full_name_(std::move(full_name)),
      name_hash_(rns::name_hash(full_name_)),
      hash_(destination_hash(
          name_hash_, identity_ ? std::optional<IdentityHash>(identity_->hash()) : std::nullopt)) {}

Result<Bytes> Destination::encrypt(ByteView plaintext,
                                   const std::optional<X25519Key>& ratchet) const {
    // A ratchet passed for a PLAIN destination is ignored.
    if (type_ == DestinationType::Plain) return Bytes(plaintext.begin(), plaintext.end());
    return identity_->encrypt(plaintext, ratchet);
}

Result<Bytes> Destination::decrypt(ByteView ciphertext) const {
    if (type_ == DestinationType::Plain) return Bytes(ciphertext.begin(), ciphertext.end());
    return identity_->decrypt(ciphertext);
}

void Destination::set_proof_requested(std::function<bool(ByteView)> callback) {
    std::scoped_lock lock(mutex_);
    proof_requested_ = std::move(callback);
}

bool Destination::should_prove(ByteView data) const {
    switch (proof_strategy()) {
    case ProofStrategy::ProveNone: return false;
    case ProofStrategy::ProveAll: return true;
    case ProofStrategy::ProveApp: break;
    }
    std::function<bool(ByteView)> callback;
    {
        std::scoped_lock lock(mutex_);
        // Copied under the lock but called without it, so the callback may use this object's
        // setters without deadlock, and replacing it meanwhile does not destroy the running one.
        callback = proof_requested_;
    }
    // ProveApp with no callback set means no proof.
    return callback && callback(data);
}

void Destination::set_default_app_data(Bytes app_data) {
    std::scoped_lock lock(mutex_);
    default_app_data_ = std::move(app_data);
}

Bytes Destination::default_app_data() const {
    std::scoped_lock lock(mutex_);
    return default_app_data_;
}

std::uint64_t Destination::next_announce_time(std::uint64_t now_unix) {
    std::scoped_lock lock(mutex_);
    // If the last time is 1000, two calls at 1000 give 1001 and 1002, and a call at 1500 gives
    // 1500. A clock set back also continues from the last value.
    last_announce_time_ = now_unix > last_announce_time_ ? now_unix : last_announce_time_ + 1;
    return last_announce_time_;
}

std::uint64_t Destination::path_response_time(std::uint64_t now_unix) {
    std::scoped_lock lock(mutex_);
    // With a last time of 1002 and a clock at 1000, repeated calls all give 1002. The result is
    // stored, so a following announce is still strictly newer.
    last_announce_time_ = std::max(now_unix, last_announce_time_);
    return last_announce_time_;
}

}  // namespace vesk::rns
