#include "network/sync/envelope_listener.h"

#include <algorithm>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "mesh/zmp.h"
#include "network/sync/gossip.h"
#include "network/sync/state_merge.h"

namespace vesk::network {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"network::reticulum"};

using mesh::MessageType;

// Bytes of one CRDTPlayerState on the wire: two texts with their u64 lengths, u32, u64.
std::size_t state_size(const mesh::CRDTPlayerState& state) {
    return 8 + state.key.size() + 8 + state.value.size() + 4 + 8;
}

void merge_state(const ListenerContext& context, core::VeskDB& db,
                 const mesh::SyncStatePayload& state) {
    for (const auto& entry : state.states) {
        // Records carry no origin of their own: the sender is the origin of all of them.
        CrdtRecord record{entry.key, Bytes(entry.value.begin(), entry.value.end()),
                          entry.last_updated, state.origin};
        auto merged = crdt_merge(db, record);
        if (!merged) {
            logger.error("CRDT merge failed: {}", merged.error().message());
        } else if (*merged) {
            context.digest_index->record_written(entry.key, entry.last_updated);
            logger.info("Gossip Merged: Updated {}", entry.key);
        }
    }
}

asio::awaitable<void> answer_digest(const ListenerContext& context, core::VeskDB& db,
                                    const mesh::SyncDigestPayload& digest,
                                    const std::string& reply_to) {
    DigestAnswerBudget& budget = *context.answer_budget;
    // Before any work: a digest from a peer, or from anyone, over its share costs nothing.
    const std::size_t allowed = budget.available(reply_to);
    if (allowed == 0) co_return;
    StateDigestIndex& index = *context.digest_index;
    if (!index.load(db)) co_return;

    // Read only what the allowed packets can carry, from where the last answer to this peer
    // stopped (or from a random point), so that records the peer keeps refusing cannot keep
    // the others out for good.
    const std::size_t room = allowed * sync_state_packet_limit;
    std::vector<mesh::CRDTPlayerState> delta;
    std::size_t delta_bytes = 0;
    auto read = [&db, &delta, &delta_bytes, room](const std::string& key) {
        auto record = crdt_get(db, key);
        if (record && *record) {
            const auto& row = **record;
            delta.push_back({row.key, core::utf8_lossy(row.value), 0, row.last_updated});
            delta_bytes += state_size(delta.back());
        }
        return delta_bytes < room;
    };
    static thread_local std::minstd_rand random_start{std::random_device{}()};
    const std::size_t missing =
        index.for_each_missing(digest.bloom, budget.cursor(reply_to), random_start(), read);
    if (missing == 0) {
        budget.take(reply_to, 1);  // the look-up is work too
        co_return;
    }
    logger.info("Bloom Filter generated Delta of {} states for {}", missing, digest.origin);
    auto packed = pack_sync_state(context.transport->identity_hash(), delta, allowed);
    if (packed.consumed > 0) budget.set_cursor(reply_to, delta[packed.consumed - 1].key);
    budget.take(reply_to, std::max<std::size_t>(packed.packets.size(), 1));
    for (const auto& packet : packed.packets) {
        auto sent = co_await context.transport->send_packet(reply_to, packet);
        // Best effort: the peer's next digest still lacks what did not arrive.
        if (!sent) break;
    }
}

void registry_update(const ListenerContext& context, const mesh::RegistryUpdatePayload& update,
                     const std::string& source) {
    // Store lock already held: the set's lock comes second. Packets the stack delivers carry
    // our own destination as their source, which anyone can address: never a hub's word.
    const bool trusted = !context.transport->is_own_destination(source) &&
                         context.verified_korvasts->contains(source);
    if (trusted) {
        logger.info("TRUSTED Mesh Registry Update Received! Version: {}, Merkle Root: {}",
                    update.version, update.merkle_root);
    } else {
        logger.warn(
            "SECURITY ALERT: Dropped `RegistryUpdate` from untrusted node {}. Sybil Korvast "
            "spoofing attempt.",
            source);
    }
}

asio::awaitable<void> pull_request(const ListenerContext& context,
                                   const mesh::ZMPPullRequestPayload& request,
                                   std::uint64_t link_speed) {
    logger.info("Received ZMPPull Request for Merkle Root: {} from {}", request.merkle_root,
                request.requester);
    if (link_speed < pull_min_link_speed) {
        logger.warn(
            "ZMPPull DENIED: Interface speed ({} bps) too slow for large payload. LoRa meshes "
            "must not be flooded.",
            link_speed);
        co_return;
    }
    auto link = co_await context.transport->open_link(request.requester);
    if (!link) {
        logger.error("Failed to open Link for ZMPPull response: {}", link.error().message());
        co_return;
    }
    logger.info("Initiating Reticulum Resource Stream for Merkle Root: {} to {}",
                request.merkle_root, request.requester);
    auto closed = co_await context.transport->close_link(link->link_id);
    (void)closed;
}

asio::awaitable<void> hub_proof(const ListenerContext& context,
                                const mesh::ZMPProofPayload& proof) {
    logger.info("Received Korvast ZMPProof. Substrate Wallet: {}, Reticulum Hash: {}", proof.wallet,
                proof.destination_hash);
    // Our own destination hashes are public and are the source of every packet the stack
    // delivers: a hub proven under one would make all those packets trusted.
    if (context.transport->is_own_destination(proof.destination_hash)) {
        logger.warn(
            "ZMPProof REJECTED: {} is a destination of this node. No chain query will be made.",
            proof.destination_hash);
        co_return;
    }
    const bool trusted =
        co_await validate_korvast_proof(proof, *context.stake, *context.verified_korvasts);
    if (trusted) context.verified_korvasts->insert(proof.destination_hash);
}

// Each handler decodes its payload; one that does not decode is dropped without a line.
asio::awaitable<void> dispatch(const ListenerContext& context, core::VeskDB& db,
                               const mesh::Envelope& envelope, const mesh::IncomingPacket& packet) {
    switch (envelope.message_type) {
    case MessageType::SyncState: {
        auto state = mesh::SyncStatePayload::from_bytes(envelope.payload);
        if (state) merge_state(context, db, *state);
        co_return;
    }
    case MessageType::SyncDigest: {
        auto digest = mesh::SyncDigestPayload::from_bytes(envelope.payload);
        if (digest) co_await answer_digest(context, db, *digest, packet.source);
        co_return;
    }
    case MessageType::RegistryUpdate: {
        auto update = mesh::RegistryUpdatePayload::from_bytes(envelope.payload);
        if (update) registry_update(context, *update, packet.source);
        co_return;
    }
    case MessageType::PullRequest: {
        auto request = mesh::ZMPPullRequestPayload::from_bytes(envelope.payload);
        if (request) co_await pull_request(context, *request, packet.link_speed);
        co_return;
    }
    case MessageType::Proof: {
        auto proof = mesh::ZMPProofPayload::from_bytes(envelope.payload);
        if (proof) co_await hub_proof(context, *proof);
        co_return;
    }
    case MessageType::Reserved0:
    case MessageType::Reserved1:
    case MessageType::Reserved7:
    case MessageType::GatewayAnnounce:
    case MessageType::ResourceAnnounce:
    case MessageType::Reserved10:
    case MessageType::Reserved11: co_return;
    }
}

}  // namespace

std::vector<Bytes> split_sync_state(const std::string& origin,
                                    const std::vector<mesh::CRDTPlayerState>& states,
                                    std::size_t packet_limit) {
    return pack_sync_state(origin, states, std::numeric_limits<std::size_t>::max(), packet_limit)
        .packets;
}

PackedSyncState pack_sync_state(const std::string& origin,
                                const std::vector<mesh::CRDTPlayerState>& states,
                                std::size_t max_packets, std::size_t packet_limit) {
    // Envelope header (version, type, u64 length), then the sender text and the list count.
    const std::size_t empty_size = 13 + 8 + origin.size() + 8;
    PackedSyncState packed;
    if (max_packets == 0) return packed;
    mesh::SyncStatePayload payload{origin, {}};
    std::size_t size = empty_size;
    auto flush = [&packed, &payload, &size, empty_size] {
        if (payload.states.empty()) return;
        packed.packets.push_back(
            mesh::Envelope{1, mesh::MessageType::SyncState, payload.to_bytes()}.to_bytes());
        payload.states.clear();
        size = empty_size;
    };
    for (const auto& state : states) {
        const std::size_t needed = state_size(state);
        if (empty_size + needed > packet_limit) {
            logger.debug("State {} is too large for one packet ({} bytes)", state.key,
                         empty_size + needed);
            ++packed.consumed;
            continue;
        }
        if (size + needed > packet_limit) {
            flush();
            if (packed.packets.size() == max_packets) return packed;
        }
        payload.states.push_back(state);
        size += needed;
        ++packed.consumed;
    }
    flush();
    return packed;
}

DigestAnswerBudget::DigestAnswerBudget(std::chrono::steady_clock::duration period,
                                       std::size_t packets, std::size_t max_peers, Clock clock,
                                       std::size_t all_peers_packets)
    : period_(period),
      packets_(packets),
      max_peers_(max_peers),
      clock_(std::move(clock)),
      all_peers_packets_(all_peers_packets),
      all_peers_{static_cast<double>(all_peers_packets), clock_(), std::nullopt} {}

void DigestAnswerBudget::refill(Bucket& bucket, std::size_t full_count) const {
    const auto now = clock_();
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    const double period = std::chrono::duration<double>(period_).count();
    const double full = static_cast<double>(full_count);
    if (period > 0 && elapsed > 0) {
        bucket.packets = std::min(full, bucket.packets + full * elapsed / period);
    } else if (period <= 0) {
        bucket.packets = full;
    }
    bucket.updated = now;
}

DigestAnswerBudget::Bucket& DigestAnswerBudget::bucket(const std::string& peer) {
    auto found = buckets_.find(peer);
    if (found == buckets_.end()) {
        if (buckets_.size() >= max_peers_) {
            auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](auto& l, auto& r) {
                return l.second.updated < r.second.updated;
            });
            buckets_.erase(oldest);
        }
        found = buckets_.emplace(peer, Bucket{static_cast<double>(packets_), clock_(), {}}).first;
    }
    refill(found->second, packets_);
    return found->second;
}

std::size_t DigestAnswerBudget::available(const std::string& peer) {
    Bucket& own = bucket(peer);
    refill(all_peers_, all_peers_packets_);
    // A small allowance for rounding: a bucket refilled over exactly one period is full.
    return static_cast<std::size_t>(std::min(own.packets, all_peers_.packets) + 1e-9);
}

std::size_t DigestAnswerBudget::take(const std::string& peer, std::size_t wanted) {
    const std::size_t granted = std::min(wanted, available(peer));
    Bucket& own = buckets_.find(peer)->second;
    own.packets = std::max(0.0, own.packets - static_cast<double>(granted));
    all_peers_.packets = std::max(0.0, all_peers_.packets - static_cast<double>(granted));
    return granted;
}

std::optional<std::string> DigestAnswerBudget::cursor(const std::string& peer) const {
    auto found = buckets_.find(peer);
    if (found == buckets_.end()) return std::nullopt;
    return found->second.cursor;
}

void DigestAnswerBudget::set_cursor(const std::string& peer, std::string key) {
    auto found = buckets_.find(peer);
    if (found != buckets_.end()) found->second.cursor = std::move(key);
}

asio::awaitable<void> handle_packet(const ListenerContext& context, mesh::IncomingPacket packet) {
    auto envelope = mesh::Envelope::from_bytes(packet.data);
    if (!envelope) co_return;
    // Held for the whole envelope, transport and chain waits included, so that envelopes and
    // digests never interleave on the store.
    auto db = co_await context.store->lock();
    co_await dispatch(context, *db, *envelope, packet);
}

asio::awaitable<void> packet_listener_task(ListenerContext context,
                                           std::chrono::steady_clock::duration receive_retry) {
    logger.info("Packet listener bound. Waiting for incoming ZMP envelopes...");
    for (;;) {
        // Unfiltered: every type that no other consumer has claimed (the resource client claims
        // resource announcements) comes here, so nothing piles up unread in the queue.
        auto packet = co_await context.transport->receive_packet();
        if (!packet) {
            logger.warn("Packet receive error: {}. Retrying...", packet.error().message());
            co_await core::sleep_for(receive_retry);
            continue;
        }
        co_await handle_packet(context, std::move(*packet));
    }
}

}  // namespace vesk::network
