#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

// The most bytes one state envelope of a digest answer may take: the largest plaintext of one
// encrypted Reticulum packet to a destination that still fits when a hub relays it.
inline constexpr std::size_t sync_state_packet_limit = 383;
// Answer packets one peer may get per gossip period; what its digest lacks beyond them follows
// in later turns.
inline constexpr std::size_t digest_answer_packets_per_period = 16;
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

// What digest answers the peers may still get, and where each one's next answer starts. A
// bucket per peer (by the digest's source) of `packets` packets that refills at that rate per
// `period`, so that a digest claiming to lack everything (an empty filter with probes) cannot
// make the node send its whole state each turn, and one bucket of `all_peers_packets` shared by
// every peer, so that fresh identities cannot either. Keeps at most `max_peers` peers,
// forgetting the one heard from longest ago. Used by the listener's one task; not thread-safe.
class DigestAnswerBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit DigestAnswerBudget(
        std::chrono::steady_clock::duration period = gossip_period,
        std::size_t packets = digest_answer_packets_per_period, std::size_t max_peers = 1024,
        Clock clock = [] { return std::chrono::steady_clock::now(); },
        std::size_t all_peers_packets = digest_answer_packets_per_period_all_peers);

    // How many packets `peer` may be sent now, within its bucket and the shared one.
    std::size_t available(const std::string& peer);
    // Takes up to `wanted` packets from `peer`'s bucket and the shared one; returns how many
    // may be sent now.
    std::size_t take(const std::string& peer, std::size_t wanted);

    // The last key answered to `peer`, nullopt when none is remembered.
    std::optional<std::string> cursor(const std::string& peer) const;
    void set_cursor(const std::string& peer, std::string key);

private:
    struct Bucket {
        double packets = 0;
        std::chrono::steady_clock::time_point updated;
        std::optional<std::string> cursor;
    };

    Bucket& bucket(const std::string& peer);
    void refill(Bucket& bucket, std::size_t full) const;

    std::chrono::steady_clock::duration period_;
    std::size_t packets_;
    std::size_t max_peers_;
    Clock clock_;
    std::size_t all_peers_packets_;
    Bucket all_peers_;
    std::map<std::string, Bucket, std::less<>> buckets_;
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
};

// Handles one packet completely: decodes the envelope (silently dropping what does not decode
// or is of another type), takes the store lock and acts on the payload, including the waits on
// the transport and the chain. Never fails; logs what it decides.
boost::asio::awaitable<void> handle_packet(const ListenerContext& context,
                                           mesh::IncomingPacket packet);

// Takes packets of the listener's types one at a time and handles each before the next. A
// receive error logs one warn line and retries after `receive_retry`. Never returns; watches no
// token.
boost::asio::awaitable<void> packet_listener_task(
    ListenerContext context,
    std::chrono::steady_clock::duration receive_retry = std::chrono::seconds(1));

}  // namespace vesk::network
