#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/int128.h"
#include "core/result.h"

namespace vesk::mesh {
struct ZMPProofPayload;
}

// Trust in Korvast hubs: a hub proof counts when its Ed25519 signature over the SHA-256 of the
// hub's destination hash checks out, its key is the key of the wallet it names, and that wallet
// holds the minimum stake on the chain.

namespace vesk::network {

// The least balance, in raw units, that makes a wallet's hub trusted.
inline constexpr core::u128 korvast_min_stake = 1'000'000'000'000;

// A chain account id: the 32-byte public key behind an SS58 wallet text.
using AccountId = std::array<std::uint8_t, 32>;

// What a stake read found: the chain's answer (the free balance, 0 for an absent account), or
// a 0 standing in for a storage read that failed, which says nothing of the wallet.
struct StakeReading {
    core::u128 balance = 0;
    bool answered = true;  // false: the read failed
};

// What hub trust needs of the chain. The node adapts its chain bridge to it; tests fake it.
// Every member may be called from any task.
class StakeQuery {
public:
    virtual ~StakeQuery() = default;

    // False in disconnected mode: no chain client, only hubs verified earlier can be trusted.
    virtual bool connected() const = 0;
    // The account id an SS58 wallet text decodes to; nullopt when it is no valid address.
    virtual std::optional<AccountId> account_id(std::string_view wallet) const = 0;
    // The wallet's free balance in raw units. Implementations bound the wait (10 s) and report
    // every failure, the time limit included, as ChainRpc, but a failed storage read, which
    // gives 0 not answered.
    virtual boost::asio::awaitable<Result<StakeReading, core::VeskError>> query_stake(
        std::string wallet) = 0;
};

// Destination hash texts of the hubs whose proof passed in this run, compared as exact texts.
// Only grows; lost at shutdown. Thread-safe. Lock order: callers holding the store lock take
// this set's lock after it, never before; the lock is never held across a co_await.
class VerifiedKorvasts {
public:
    bool contains(std::string_view destination_hash) const;
    void insert(std::string destination_hash);

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> hashes_;
};

// Wallets whose stake the chain answered is below the minimum (an absent account included),
// remembered for `hold` so that proofs naming them again are refused without a chain query; at most
// `capacity`, the one found longest ago forgotten first. Thread-safe; its lock is taken alone.
class UnstakedWallets {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit UnstakedWallets(
        std::chrono::steady_clock::duration hold = std::chrono::hours(1),
        std::size_t capacity = 4096, Clock clock = [] { return std::chrono::steady_clock::now(); });

    bool contains(std::string_view wallet) const;
    void insert(std::string wallet);

private:
    const std::chrono::steady_clock::duration hold_;
    const std::size_t capacity_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> found_;
};

// Checks the proof's Ed25519 signature over SHA-256(bytes of the destination hash), logging the
// first failing step at warn or the valid line at info. Synchronous; any thread.
bool verify_korvast_signature(const mesh::ZMPProofPayload& proof);

// True when the hub may be trusted: a valid signature, a key equal to the wallet's account id,
// then a stake of at least korvast_min_stake (adding the hub to `verified`), or, with no chain
// to ask, a hub already in `verified`. A wallet in `unstaked` is refused before the query, and
// one the chain answered is below the minimum is added to it; a failed read rejects the proof
// but is remembered nowhere, so the next proof asks the chain again. Logs its decision; never fails
// otherwise. Takes no store lock: the chain may be slow. Takes the set's lock for one look-up or
// insertion.
boost::asio::awaitable<bool> validate_korvast_proof(const mesh::ZMPProofPayload& proof,
                                                    StakeQuery& stake, VerifiedKorvasts& verified,
                                                    UnstakedWallets* unstaked = nullptr);

}  // namespace vesk::network
