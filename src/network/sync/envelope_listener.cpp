#include "network/sync/envelope_listener.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/rate_limited_log.h"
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

std::size_t state_size(const mesh::CRDTPlayerState& state) {
    return state_record_size(state.key.size(), state.value.size());
}

// Peers trigger these at will: bursts pass, a flood leaves a count.
core::RateLimitedLog refused_record_lines(std::chrono::seconds(10), 5);
core::RateLimitedLog delta_lines(std::chrono::seconds(10), 20);
core::RateLimitedLog refused_digest_lines(std::chrono::seconds(10), 5);
core::RateLimitedLog refused_proof_lines(std::chrono::seconds(10), 5);
// A full or broken store fails every record that arrives: one line per envelope at most, and
// a count of the lines held back.
core::RateLimitedLog merge_failure_lines(std::chrono::seconds(10), 5);
std::atomic<std::uint64_t> refused_records{0};

void merge_state(const ListenerContext& context, core::VeskDB& db,
                 const mesh::SyncStatePayload& state) {
    std::size_t failed = 0;
    std::string first_failure;
    for (const auto& entry : state.states) {
        // No digest answer could carry it on: kept, it would stay on this node alone and be in
        // every peer's delta for good.
        const std::size_t size = entry.key.size() + entry.value.size();
        if (size > sync_state_max_record_bytes) {
            const auto refused = ++refused_records;
            if (refused_record_lines.allow()) {
                logger.warn(
                    "CRDT: Refusing record key='{}' of {} bytes: over the {} bytes one packet "
                    "can carry on ({} refused in all)",
                    entry.key, size, sync_state_max_record_bytes, refused);
            }
            continue;
        }
        // Records carry no origin of their own: the sender is the origin of all of them.
        CrdtRecord record{entry.key, Bytes(entry.value.begin(), entry.value.end()),
                          entry.last_updated, state.origin};
        auto merged = crdt_merge(db, record);
        if (!merged) {
            if (failed++ == 0) first_failure = merged.error().message();
        } else if (*merged) {
            context.digest_index->record_written(entry.key, entry.last_updated, entry.value.size());
            logger.info("Gossip Merged: Updated {}", entry.key);
        }
    }
    if (failed == 0 || !merge_failure_lines.allow()) return;
    if (const auto held = merge_failure_lines.held_back(); held > 0) {
        logger.error("CRDT merge failed: {} line(s) held back", held);
    }
    if (failed == 1) {
        logger.error("CRDT merge failed: {}", first_failure);
    } else {
        logger.error("CRDT merge failed: {} ({} records of the envelope not merged)", first_failure,
                     failed);
    }
}

asio::awaitable<void> answer_digest(const ListenerContext& context, core::VeskDB& db,
                                    const mesh::SyncDigestPayload& digest,
                                    const mesh::IncomingPacket& packet) {
    DigestAnswerBudget& budget = *context.answer_budget;
    const DigestPeer who{digest_share_of(packet), packet.source};
    // Before any work: a digest from a peer, a share or anyone over its budget costs nothing.
    const std::size_t allowed = budget.available(who);
    if (allowed == 0) {
        const auto refused = budget.refuse();
        if (refused_digest_lines.allow()) {
            logger.warn(
                "Digest answer budget spent: no answer to {} through {} ({} digests refused in "
                "all)",
                who.peer, who.share, refused);
        }
        co_return;
    }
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
    // More probes than the node itself would use for a filter of this size over its records
    // buy the peer nothing but work here.
    const std::uint32_t probes = gossip_probe_count(digest.bloom.bits.size() * 8, index.size());
    static thread_local std::minstd_rand random_start{std::random_device{}()};
    const auto walk =
        index.for_each_missing(digest.bloom, budget.cursor(who), random_start(), probes, read);
    if (walk.lacking == 0) {
        budget.take(who, 1);  // the look-up is work too
        co_return;
    }
    if (delta_lines.allow()) {
        logger.info("Bloom Filter generated Delta of {} states for {}", walk.lacking,
                    digest.origin);
    }
    auto packed = pack_sync_state(context.transport->identity_hash(), delta, allowed);
    if (packed.consumed > 0) budget.set_cursor(who, delta[packed.consumed - 1].key);
    budget.take(who, std::max<std::size_t>(packed.packets.size(), 1));
    for (const auto& answer : packed.packets) {
        auto sent = co_await context.transport->send_packet(packet.source, answer);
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
    const bool trusted = co_await validate_korvast_proof(
        proof, *context.stake, *context.verified_korvasts, context.unstaked_wallets.get());
    if (trusted) context.verified_korvasts->insert(proof.destination_hash);
}

// A proof's check in a task of its own, holding its slot until the chain has answered.
asio::awaitable<void> check_proof(ListenerContext context, mesh::IncomingPacket packet,
                                  ProofChecks::Slot slot) {
    auto envelope = mesh::Envelope::from_bytes(packet.data);
    if (!envelope) co_return;
    auto proof = mesh::ZMPProofPayload::from_bytes(envelope->payload);
    if (proof) co_await hub_proof(context, *proof);
    (void)slot;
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
        if (digest) co_await answer_digest(context, db, *digest, packet);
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
    case MessageType::Proof: co_return;  // checked without the store lock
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

std::string digest_share_of(const mesh::IncomingPacket& packet) {
    if (!packet.remote.empty()) return packet.remote;
    const std::string& source = packet.source;
    if (source.starts_with("wifi:")) return "wifi";
    // A datagram's "address:port": the port is the sender's to choose.
    const auto colon = source.rfind(':');
    if (colon != std::string::npos && colon + 1 < source.size() &&
        source.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(source.substr(0, colon), ec);
        if (!ec) return address.to_string();
    }
    return source;
}

DigestAnswerBudget::DigestAnswerBudget(DigestAnswerLimits limits, Clock clock)
    : limits_(limits),
      clock_(std::move(clock)),
      all_{static_cast<double>(limits.all_packets), clock_()} {}

void DigestAnswerBudget::refill(Bucket& bucket, std::size_t full_count) const {
    const auto now = clock_();
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    const double period = std::chrono::duration<double>(limits_.period).count();
    const double full = static_cast<double>(full_count);
    if (period > 0 && elapsed > 0) {
        bucket.packets = std::min(full, bucket.packets + full * elapsed / period);
    } else if (period <= 0) {
        bucket.packets = full;
    }
    bucket.updated = now;
}

bool DigestAnswerBudget::established(const Peer& peer) const {
    return peer.first_answered && clock_() - *peer.first_answered >= limits_.period / 2;
}

double DigestAnswerBudget::usable(const Bucket& bucket, std::size_t full, bool established) const {
    if (established) return bucket.packets;
    return std::max(0.0, bucket.packets - limits_.reserve * static_cast<double>(full));
}

DigestAnswerBudget::Peer& DigestAnswerBudget::peer(const DigestPeer& who) {
    PeerKey key{who.share, who.peer};
    auto found = peers_.find(key);
    if (found == peers_.end()) {
        if (peers_.size() >= std::max<std::size_t>(limits_.max_peers, 1)) {
            // A flood of fresh identities must not push the peers answered before out.
            auto gives_way = [this](const Peer& l, const Peer& r) {
                const bool l_kept = established(l);
                const bool r_kept = established(r);
                if (l_kept != r_kept) return !l_kept;
                return l.bucket.updated < r.bucket.updated;
            };
            auto first = std::min_element(
                peers_.begin(), peers_.end(),
                [&gives_way](auto& l, auto& r) { return gives_way(l.second, r.second); });
            peers_.erase(first);
        }
        Peer fresh{
            {static_cast<double>(limits_.peer_packets), clock_()}, std::nullopt, std::nullopt};
        found = peers_.emplace(std::move(key), std::move(fresh)).first;
    }
    refill(found->second.bucket, limits_.peer_packets);
    return found->second;
}

DigestAnswerBudget::Bucket& DigestAnswerBudget::share(const std::string& name) {
    auto found = shares_.find(name);
    if (found == shares_.end()) {
        if (shares_.size() >= std::max<std::size_t>(limits_.max_shares, 1)) {
            auto oldest = std::min_element(shares_.begin(), shares_.end(), [](auto& l, auto& r) {
                return l.second.updated < r.second.updated;
            });
            shares_.erase(oldest);
        }
        found = shares_.emplace(name, Bucket{static_cast<double>(limits_.share_packets), clock_()})
                    .first;
    }
    refill(found->second, limits_.share_packets);
    return found->second;
}

std::size_t DigestAnswerBudget::available(const DigestPeer& who) {
    Peer& own = peer(who);
    Bucket& through = share(who.share);
    refill(all_, limits_.all_packets);
    const bool kept = established(own);
    const double packets =
        std::min({own.bucket.packets, usable(through, limits_.share_packets, kept),
                  usable(all_, limits_.all_packets, kept)});
    // A small allowance for rounding: a bucket refilled over exactly one period is full.
    return static_cast<std::size_t>(packets + 1e-9);
}

std::size_t DigestAnswerBudget::take(const DigestPeer& who, std::size_t wanted) {
    const std::size_t granted = std::min(wanted, available(who));
    if (granted == 0) return 0;
    Peer& own = peers_.find(PeerKey{who.share, who.peer})->second;
    Bucket& through = shares_.find(who.share)->second;
    const double taken = static_cast<double>(granted);
    for (Bucket* bucket : {&own.bucket, &through, &all_})
        bucket->packets = std::max(0.0, bucket->packets - taken);
    if (!own.first_answered) own.first_answered = clock_();
    return granted;
}

std::optional<std::string> DigestAnswerBudget::cursor(const DigestPeer& who) const {
    auto found = peers_.find(PeerKey{who.share, who.peer});
    if (found == peers_.end()) return std::nullopt;
    return found->second.cursor;
}

void DigestAnswerBudget::set_cursor(const DigestPeer& who, std::string key) {
    auto found = peers_.find(PeerKey{who.share, who.peer});
    if (found != peers_.end()) found->second.cursor = std::move(key);
}

ProofChecks::Slot::Slot(std::shared_ptr<ProofChecks> checks, std::string share)
    : checks_(std::move(checks)), share_(std::move(share)) {}

ProofChecks::Slot::~Slot() {
    if (checks_) checks_->end(share_);
}

ProofChecks::ProofChecks(std::size_t per_share, std::size_t in_all)
    : per_share_(per_share), in_all_(in_all) {}

std::optional<ProofChecks::Slot> ProofChecks::begin(const std::string& share) {
    {
        std::scoped_lock lock(mutex_);
        std::size_t& of_share = running_[share];
        if (of_share >= per_share_ || total_ >= in_all_) {
            if (of_share == 0) running_.erase(share);
            ++refused_;
            return std::nullopt;
        }
        ++of_share;
        ++total_;
    }
    return Slot(shared_from_this(), share);
}

void ProofChecks::end(const std::string& share) {
    std::scoped_lock lock(mutex_);
    auto found = running_.find(share);
    if (found != running_.end() && --found->second == 0) running_.erase(found);
    --total_;
}

std::uint64_t ProofChecks::refused() const {
    std::scoped_lock lock(mutex_);
    return refused_;
}

std::size_t ProofChecks::running() const {
    std::scoped_lock lock(mutex_);
    return total_;
}

asio::awaitable<void> handle_packet(const ListenerContext& context, mesh::IncomingPacket packet) {
    auto envelope = mesh::Envelope::from_bytes(packet.data);
    if (!envelope) co_return;
    if (envelope->message_type == MessageType::Proof) {
        // The chain query may take seconds: no lock is held over it.
        auto proof = mesh::ZMPProofPayload::from_bytes(envelope->payload);
        if (proof) co_await hub_proof(context, *proof);
        co_return;
    }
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
        if (mesh::envelope_message_type(packet->data) ==
            static_cast<std::uint32_t>(MessageType::Proof)) {
            const std::string share = digest_share_of(*packet);
            auto slot = context.proof_checks->begin(share);
            if (!slot) {
                if (refused_proof_lines.allow()) {
                    logger.warn(
                        "ZMPProof REFUSED: too many hub proofs in check through {} ({} refused "
                        "in all)",
                        share, context.proof_checks->refused());
                }
                continue;
            }
            auto executor = co_await asio::this_coro::executor;
            core::spawn(executor, "hub_proof_check",
                        check_proof(context, std::move(*packet), std::move(*slot)));
            continue;
        }
        co_await handle_packet(context, std::move(*packet));
    }
}

}  // namespace vesk::network
