#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rns/common.h"
#include "rns/error.h"
#include "rns/identity.h"

namespace vesk::rns {

// API only, never on the wire.
enum class Direction : std::uint8_t { In = 0x11, Out = 0x12 };
enum class ProofStrategy : std::uint8_t { ProveNone = 0x21, ProveApp = 0x22, ProveAll = 0x23 };

// "app.aspect1.aspect2"; a dot inside the app name or an aspect is an error.
Result<std::string> expand_name(std::string_view app_name, const std::vector<std::string>& aspects);
// H10(utf8(full name)); the identity is not part of it.
NameHash name_hash(std::string_view full_name);
// H16(name hash ‖ identity hash), or H16(name hash) without an identity (PLAIN).
DestinationHash destination_hash(const NameHash& name_hash,
                                 const std::optional<IdentityHash>& identity_hash);

// A named endpoint. SINGLE destinations belong to an identity (IN: ours, with the private key;
// OUT: a peer's); PLAIN destinations have none and are not encrypted. Link traffic uses the
// LINK type in headers but is addressed by link id, not by a Destination. Shared through
// shared_ptr; every method may be called concurrently.
class Destination {
public:
    static Result<std::shared_ptr<Destination>> create(std::optional<Identity> identity,
                                                       Direction direction, DestinationType type,
                                                       std::string_view app_name,
                                                       const std::vector<std::string>& aspects);

    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    DestinationType type() const { return type_; }
    Direction direction() const { return direction_; }
    const std::optional<Identity>& identity() const { return identity_; }
    const std::string& full_name() const { return full_name_; }
    const NameHash& name_hash() const { return name_hash_; }
    const DestinationHash& hash() const { return hash_; }
    std::string hex_hash() const { return to_hex(view(hash_)); }

    // What goes into a packet's data for this destination: SINGLE encrypts to the identity
    // (or to `ratchet`), PLAIN passes the bytes through.
    Result<Bytes> encrypt(ByteView plaintext,
                          const std::optional<X25519Key>& ratchet = std::nullopt) const;
    // The reverse, for IN destinations.
    Result<Bytes> decrypt(ByteView ciphertext) const;

    void set_proof_strategy(ProofStrategy strategy) { proof_strategy_.store(strategy); }
    ProofStrategy proof_strategy() const { return proof_strategy_.load(); }
    // With ProveApp: asked for each received packet (its plaintext) whether to prove it.
    // Called on the receiving I/O thread, without any transport lock.
    void set_proof_requested(std::function<bool(ByteView data)> callback);
    // Whether a received packet gets a proof, by the strategy (and callback).
    bool should_prove(ByteView data) const;

    // The app data that path responses carry (announces made by the transport itself).
    void set_default_app_data(Bytes app_data);
    Bytes default_app_data() const;

    // The emission time for the next announce: `now_unix`, or one second after the previous
    // announce when the clock has not moved past it, because peers ignore an announce that
    // is not strictly newer than the last one they saw.
    std::uint64_t next_announce_time(std::uint64_t now_unix);
    // The emission time for a path response: `now_unix`, never earlier than the last
    // announce, and never pushed ahead of the clock, so that a flood of path requests cannot
    // carry our emission times into the future (peers would ignore us after a restart).
    std::uint64_t path_response_time(std::uint64_t now_unix);

private:
    Destination(std::optional<Identity> identity, Direction direction, DestinationType type,
                std::string full_name);

    std::optional<Identity> identity_;
    Direction direction_;
    DestinationType type_;
    std::string full_name_;
    NameHash name_hash_;
    DestinationHash hash_;
    std::atomic<ProofStrategy> proof_strategy_{ProofStrategy::ProveNone};

    mutable std::mutex mutex_;  // guards the members below
    std::function<bool(ByteView)> proof_requested_;
    Bytes default_app_data_;
    std::uint64_t last_announce_time_ = 0;
};

}  // namespace vesk::rns
