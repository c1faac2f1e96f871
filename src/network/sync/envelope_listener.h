#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/db.h"
#include "mesh/transport.h"
#include "mesh/zmp.h"
#include "network/sync/digest_index.h"
#include "network/sync/gossip.h"
#include "network/sync/korvast_proof.h"

// The receiver of the node's state and trust traffic: state records, digests, registry
// updates, pull requests and hub proofs, each envelope handled whole under the store lock.

namespace vesk::network {

// A pull request is answered only over links at least this fast: the answer is large, and a
// LoRa mesh must not be flooded.
inline constexpr std::uint64_t pull_min_link_speed = 50'000;  // bit/s

// Answer packets the peers of one share (a receiving interface, or a TCP peer's address) may
// get per gossip period together, a quarter of the total: a flood through one interface
// leaves the others their answers.
inline constexpr std::size_t digest_answer_packets_per_share = 64;
// Answer packets all peers together may get per gossip period: identities cost nothing, so
// only a bound across them keeps what digests make the node send below what they bring in.
inline constexpr std::size_t digest_answer_packets_per_period_all_peers = 256;

// The SyncState envelopes that carry `states` from `origin`, in order, each at most
// `packet_limit` bytes; a record too large for an envelope of its own is left out.
std::vector<Bytes> split_sync_state(const std::string& origin,
                                    const std::vector<mesh::CRDTPlayerState>& states,
                                    std::size_t packet_limit = sync_state_packet_limit);

// The first at most `max_packets` envelopes of split_sync_state, and how many of `states`
// they account for (carried, or left out as too large), so that the rest can follow later.
struct PackedSyncState {
    std::vector<Bytes> packets;
    std::size_t consumed = 0;
};
PackedSyncState pack_sync_state(const std::string& origin,
                                const std::vector<mesh::CRDTPlayerState>& states,
                                std::size_t max_packets,
                                std::size_t packet_limit = sync_state_packet_limit);

// Who a digest answer goes to, as the answer budget counts it: the share the digest came
// through (digest_share_of) and its source within it.
struct DigestPeer {
    std::string share;
    std::string peer;
};

// The share a packet counts under, for answers and proof checks: its `remote` when the
// transport names one; else, for an injected packet, the link it came over ("wifi:<sender>",
// whose sender nobody signs, is the LAN; "address:port" the address); else its source.
std::string digest_share_of(const mesh::IncomingPacket& packet);

struct DigestAnswerLimits {
    std::chrono::steady_clock::duration period = gossip_period;
    std::size_t peer_packets = digest_answer_packets_per_period;
    std::size_t share_packets = digest_answer_packets_per_share;
    std::size_t all_packets = digest_answer_packets_per_period_all_peers;
    // The part of a share's packets and of the total kept for peers first answered in an
    // earlier period (at least half a period ago), so that fresh identities compete among
    // themselves.
    double reserve = 0.5;
    std::size_t max_peers = 1024;
    std::size_t max_shares = 256;
};

// What digest answers the peers may still get, and where each one's next answer starts.
// Buckets that refill at their rate per period: one per peer, so that a digest claiming to
// lack everything (an empty filter with probes) cannot make the node send its whole state
// each turn; one per share, so that identities through one interface cannot take the others'
// answers; and one for all. A peer answered in an earlier period may take a share's and the
// total's last packets, a new one only those above the reserve. Keeps at most `max_peers`
// peers (new ones are forgotten first, then the one heard from longest ago) and `max_shares`
// shares. Used by the listener's one task; not thread-safe.
class DigestAnswerBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit DigestAnswerBudget(
        DigestAnswerLimits limits = {},
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // How many packets `who` may be sent now, within its own, its share's and the total's.
    std::size_t available(const DigestPeer& who);
    // Takes up to `wanted` packets for `who`; returns how many may be sent now.
    std::size_t take(const DigestPeer& who, std::size_t wanted);
    // Counts a digest refused for want of budget; returns the count so far.
    std::uint64_t refuse() { return ++refused_; }
    std::uint64_t refused() const { return refused_; }

    // The last key answered to `who`, nullopt when none is remembered.
    std::optional<std::string> cursor(const DigestPeer& who) const;
    void set_cursor(const DigestPeer& who, std::string key);

private:
    struct Bucket {
        double packets = 0;
        std::chrono::steady_clock::time_point updated;
    };
    struct Peer {
        Bucket bucket;
        std::optional<std::string> cursor;
        std::optional<std::chrono::steady_clock::time_point> first_answered;
    };
    using PeerKey = std::pair<std::string, std::string>;

    Peer& peer(const DigestPeer& who);
    Bucket& share(const std::string& name);
    void refill(Bucket& bucket, std::size_t full) const;
    bool established(const Peer& peer) const;
    // What `bucket` of `full` packets lets a peer take.
    double usable(const Bucket& bucket, std::size_t full, bool established) const;

    DigestAnswerLimits limits_;
    Clock clock_;
    Bucket all_;
    std::map<PeerKey, Peer> peers_;
    std::map<std::string, Bucket, std::less<>> shares_;
    std::uint64_t refused_ = 0;
};

// Hub proofs checked at once: the chain may be slow and anyone can send a proof, so checks
// run beside the listener, at most `per_share` at a time per share (digest_share_of) and
// `in_all` in all; a proof beyond them is refused, counted. Thread-safe.
class ProofChecks : public std::enable_shared_from_this<ProofChecks> {
public:
    // Held while one check runs; ends it when destroyed.
    class Slot {
    public:
        Slot(std::shared_ptr<ProofChecks> checks, std::string share);
        Slot(Slot&&) = default;
        Slot& operator=(Slot&&) = default;
        ~Slot();

    private:
        std::shared_ptr<ProofChecks> checks_;
        std::string share_;
    };

    explicit ProofChecks(std::size_t per_share = 2, std::size_t in_all = 8);

    // A slot for a check from `share`; nullopt (counted) when its share or the total is full.
    std::optional<Slot> begin(const std::string& share);
    std::uint64_t refused() const;
    std::size_t running() const;

private:
    void end(const std::string& share);

    const std::size_t per_share_;
    const std::size_t in_all_;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t, std::less<>> running_;
    std::size_t total_ = 0;
    std::uint64_t refused_ = 0;
};

// The shared handles the listener works with.
struct ListenerContext {
    std::shared_ptr<mesh::MeshTransport> transport;
    core::VeskDBHandle store;
    std::shared_ptr<StakeQuery> stake;
    std::shared_ptr<VerifiedKorvasts> verified_korvasts;
    std::shared_ptr<DigestAnswerBudget> answer_budget = std::make_shared<DigestAnswerBudget>();
    // Shared with the gossip task; guarded by the store lock.
    std::shared_ptr<StateDigestIndex> digest_index = std::make_shared<StateDigestIndex>();
    std::shared_ptr<ProofChecks> proof_checks = std::make_shared<ProofChecks>();
    std::shared_ptr<UnstakedWallets> unstaked_wallets = std::make_shared<UnstakedWallets>();
};

// Handles one packet completely: decodes the envelope (silently dropping what does not decode
// or is of another type) and acts on the payload, under the store lock including the waits on
// the transport, except for a hub proof, whose chain query holds no lock. Never fails; logs
// what it decides.
boost::asio::awaitable<void> handle_packet(const ListenerContext& context,
                                           mesh::IncomingPacket packet);

// Takes packets of the listener's types one at a time and handles each before the next, but
// for hub proofs, each checked in a task of its own within the context's ProofChecks (a proof
// beyond them is refused with a warn line). A receive error logs one warn line and retries
// after `receive_retry`. Never returns; watches no token.
boost::asio::awaitable<void> packet_listener_task(
    ListenerContext context,
    std::chrono::steady_clock::duration receive_retry = std::chrono::seconds(1));

}  // namespace vesk::network
