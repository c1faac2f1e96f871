#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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
#include "core/rate_limited_log.h"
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

// The share a packet counts under, for answers and proof checks: the /24 or /64 of its
// `remote` address ("192.0.2.0/24"), or the interface it names, when the transport names one;
// else, for an injected packet, the link it came over ("wifi:<sender>", whose sender nobody
// signs, is the LAN; "address:port" the address's network); else its source.
std::string digest_share_of(const mesh::IncomingPacket& packet);

struct DigestAnswerLimits {
    std::chrono::steady_clock::duration period = gossip_period;
    std::size_t peer_packets = digest_answer_packets_per_period;
    std::size_t share_packets = digest_answer_packets_per_share;
    std::size_t all_packets = digest_answer_packets_per_period_all_peers;
    // The part of a share's packets kept for peers in standing: peers that merged what an
    // earlier answer carried, so that fresh identities compete among themselves for the rest.
    double reserve = 0.5;
    // Digests looked up per share and period: a look-up that finds nothing lacking costs no
    // answer, and this bounds the work a flood of them makes.
    std::size_t share_lookups = 1024;
    std::size_t max_peers = 1024;
    std::size_t max_shares = 256;
};

// What digest answers the peers may still get, and where each one's next answer starts.
// Buckets that refill at their rate per period, each with room for at least one packet, so
// that a part below one packet adds up to one over periods. Only digests that lack something
// ask: peers at rest cost nothing and take no part. The total is shared among the shares that
// asked in the last two periods by what they asked for (a share that asks for less leaves the
// rest to those that ask for more, each at most share_packets); a share's part is split into a
// reserve, served evenly among its asking peers in standing, and an open part, served evenly
// among all its asking peers, each peer at most peer_packets. A peer's part does not grow with
// the digests it sends, only with its standing, which it earns when a digest of its own, as
// sharp as the node's own filters of its size, holds every record an earlier answer carried
// that it names (it merged them), never by being answered with nothing. Keeps at most
// `max_peers` peers (forgotten first those neither in standing nor answered and yet to be
// judged, then those yet to be judged, each time the one heard from longest ago) and
// `max_shares` shares (forgotten first those not asking). Used by the listener's one task; not
// thread-safe.
class DigestAnswerBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Records of an answer kept per peer to judge its next digests by.
    static constexpr std::size_t kept_answer_items = 4;

    explicit DigestAnswerBudget(
        DigestAnswerLimits limits = {},
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    const DigestAnswerLimits& limits() const { return limits_; }
    // Takes one look-up of a digest through `share`; false when the share's are spent.
    bool look_up(const std::string& share);
    // How many packets `who` may be sent now, within its own part, its share's and the
    // total's. Counts `who` (and its share) as asking.
    std::size_t available(const DigestPeer& who);
    // Takes up to `wanted` packets for `who`; returns how many may be sent now. `asked` (else
    // `wanted`) is what the peer asked for in all, counted as its share's demand.
    std::size_t take(const DigestPeer& who, std::size_t wanted,
                     std::optional<std::size_t> asked = std::nullopt);
    // Counts a digest refused for want of budget; returns the count so far.
    std::uint64_t refuse() { return ++refused_; }
    std::uint64_t refused() const { return refused_; }

    // An answer to `who` carried these digest items ("key:last_updated"); a few are kept
    // unless some of an earlier answer still wait to be judged.
    void answered(const DigestPeer& who, const std::vector<std::string>& items);
    // `who`'s digest `bloom`: when it holds every item kept from an answer within the part it
    // holds (the peer merged them), the peer is in standing from now on; the kept items of
    // that part are dropped either way. A filter that would claim an item it lacks more often
    // than the node's own filters of its size is no proof. Costs nothing for a peer with no
    // answer to judge. True when the peer came into standing.
    bool judge(const DigestPeer& who, const mesh::SimpleBloom& bloom);
    bool in_standing(const DigestPeer& who) const;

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
        std::chrono::steady_clock::time_point asked;
        std::optional<std::string> cursor;
        bool standing = false;
        std::vector<std::string> answer_items;
    };
    struct Share {
        Bucket reserve;
        Bucket open;
        Bucket lookups;
        std::chrono::steady_clock::time_point heard;
        std::optional<std::chrono::steady_clock::time_point> asked;
        Bucket demand;  // packets asked for, decaying over a period: its ask per period
    };
    // A share's and a peer's part per period as the asking shares and peers split them.
    struct Parts {
        double reserve = 0;
        double open = 0;
        double peer = 0;
    };
    using PeerKey = std::pair<std::string, std::string>;

    Peer& peer(const DigestPeer& who);
    Share& share(const std::string& name);
    bool recent(std::chrono::steady_clock::time_point at) const;
    bool asking(const Share& share) const;
    // The share's demand now, decayed since it was last counted.
    double demand(const Share& share) const;
    // The part per period of the total that `through` gets among the asking shares.
    double share_part(const Share& through) const;
    Parts parts(const DigestPeer& who, const Peer& peer, const Share& through) const;
    // Refills `bucket` at `rate` per period up to `full`.
    void refill(Bucket& bucket, double rate, double full) const;
    // Refills every bucket `who` draws on; returns what it may take.
    double refilled(const DigestPeer& who, Peer& own, Share& through);

    DigestAnswerLimits limits_;
    Clock clock_;
    Bucket all_;
    std::map<PeerKey, Peer> peers_;
    std::map<std::string, Share, std::less<>> shares_;
    std::uint64_t refused_ = 0;
};

// Hub proofs checked at once: the chain may be slow and anyone can send a proof, so checks
// run beside the listener, at most `per_share` at a time per share (digest_share_of) and
// `in_all` in all. A proof beyond them waits for a slot, one per source (the hub it names) and
// at most `waiting_per_share` sources per share, and freed slots go to the waiting sources in
// turn, the shares too in turn, so a source that keeps sending proofs gets no more checks than
// any other; a proof beyond that is refused, counted. Thread-safe.
class ProofChecks : public std::enable_shared_from_this<ProofChecks> {
public:
    // Held while one check runs. finish() ends it and hands the slot to the check whose turn
    // it is; destroyed unfinished (the check's task torn down at shutdown), it only ends it.
    class Slot {
    public:
        Slot(std::shared_ptr<ProofChecks> checks, std::string share);
        Slot(Slot&&) = default;
        Slot& operator=(Slot&&) = delete;
        ~Slot();
        void finish();

    private:
        std::shared_ptr<ProofChecks> checks_;
        std::string share_;
    };
    // Runs one check with its slot; called at once or when a slot frees, never under a lock.
    using Start = std::function<void(Slot)>;

    explicit ProofChecks(std::size_t per_share = 2, std::size_t in_all = 8,
                         std::size_t waiting_per_share = 16);

    // Starts `start` for a proof of `source` through `share` now or once its turn comes;
    // false (counted) when refused.
    bool submit(const std::string& share, const std::string& source, Start start);
    std::uint64_t refused() const;
    std::size_t running() const;
    std::size_t waiting() const;

private:
    struct Waiting {
        std::string source;
        Start start;
    };
    struct ShareState {
        std::size_t running = 0;
        std::deque<Waiting> waiting;
    };

    // Ends a check of `share`; starts the next one whose turn it is when `hand_on`.
    void end(const std::string& share, bool hand_on);
    // The next waiting check that may start now, its slot taken; needs the lock.
    std::optional<std::pair<std::string, Start>> next_locked();

    const std::size_t per_share_;
    const std::size_t in_all_;
    const std::size_t waiting_per_share_;
    mutable std::mutex mutex_;
    std::map<std::string, ShareState, std::less<>> shares_;
    std::string last_served_;  // the share a freed slot went to last
    std::size_t total_ = 0;
    std::uint64_t refused_ = 0;
};

// The "Gossip Merged" lines: a peer may push records at will.
struct MergedLines {
    explicit MergedLines(std::function<core::RateLimitedLog::Clock::time_point()> now =
                             &core::RateLimitedLog::Clock::now)
        : limit(std::chrono::seconds(10), 20, std::move(now)) {}

    core::RateLimitedLog limit;
    std::atomic<std::uint64_t> held_records{0};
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
    // A full or broken store fails every record that arrives: one line per envelope at most,
    // then a count of the lines held back.
    std::shared_ptr<core::RateLimitedLog> merge_failure_lines =
        std::make_shared<core::RateLimitedLog>(std::chrono::seconds(10), 5);
    // One "Gossip Merged" line per envelope that wrote records, a burst per interval, then a
    // count of the records whose lines were held back.
    std::shared_ptr<MergedLines> merged_lines = std::make_shared<MergedLines>();
};

// Handles one packet completely: decodes the envelope (silently dropping what does not decode
// or is of another type) and acts on the payload, under the store lock including the waits on
// the transport, except for a hub proof, whose chain query holds no lock. Store statements
// run on the blocking pool, the lock held; an envelope's records merge in one transaction.
// Never fails; logs what it decides.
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
