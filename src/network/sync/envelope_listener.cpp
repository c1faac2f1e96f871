#include "network/sync/envelope_listener.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "mesh/zmp.h"
#include "network/sync/gossip.h"
#include "network/sync/state_merge.h"

namespace vesk::network {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"network::reticulum"};

using mesh::MessageType;

void merge_state(core::VeskDB& db, const mesh::SyncStatePayload& state) {
    for (const auto& entry : state.states) {
        // Records carry no origin of their own: the sender is the origin of all of them.
        CrdtRecord record{entry.key, Bytes(entry.value.begin(), entry.value.end()),
                          entry.last_updated, state.origin};
        auto merged = crdt_merge(db, record);
        if (!merged) {
            logger.error("CRDT merge failed: {}", merged.error().message());
        } else if (*merged) {
            logger.info("Gossip Merged: Updated {}", entry.key);
        }
    }
}

asio::awaitable<void> answer_digest(const ListenerContext& context, core::VeskDB& db,
                                    const mesh::SyncDigestPayload& digest,
                                    const std::string& reply_to) {
    auto records = crdt_all(db);
    if (!records) co_return;
    std::vector<mesh::CRDTPlayerState> delta;
    for (const auto& record : *records) {
        if (digest.bloom.contains(digest_item(record.key, record.last_updated))) continue;
        delta.push_back({record.key, utf8_lossy(record.value), 0, record.last_updated});
    }
    if (delta.empty()) co_return;
    logger.info("Bloom Filter generated Delta of {} states for {}", delta.size(), digest.origin);
    const auto packets = split_sync_state(context.transport->identity_hash(), delta);
    const std::size_t granted = context.answer_budget->take(reply_to, packets.size());
    for (std::size_t i = 0; i < granted; ++i) {
        auto sent = co_await context.transport->send_packet(reply_to, packets[i]);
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
        if (state) merge_state(db, *state);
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

// Length of the valid UTF-8 sequence at the start of `bytes`, or the negated length of its
// maximal valid prefix (at least 1) when the sequence is invalid.
int utf8_sequence(ByteView bytes) {
    const std::uint8_t lead = bytes[0];
    if (lead < 0x80) return 1;
    int length = 0;
    std::uint8_t second_low = 0x80, second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;   // overlong
        if (lead == 0xED) second_high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;   // overlong
        if (lead == 0xF4) second_high = 0x8F;  // beyond U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
        const std::uint8_t low = i == 1 ? second_low : 0x80;
        const std::uint8_t high = i == 1 ? second_high : 0xBF;
        if (bytes[i] < low || bytes[i] > high) return -i;
    }
    return length;
}

// Bytes of one CRDTPlayerState on the wire: two texts with their u64 lengths, u32, u64.
std::size_t state_size(const mesh::CRDTPlayerState& state) {
    return 8 + state.key.size() + 8 + state.value.size() + 4 + 8;
}

}  // namespace

std::vector<Bytes> split_sync_state(const std::string& origin,
                                    const std::vector<mesh::CRDTPlayerState>& states,
                                    std::size_t packet_limit) {
    // Envelope header (version, type, u64 length), then the sender text and the list count.
    const std::size_t empty_size = 13 + 8 + origin.size() + 8;
    std::vector<Bytes> packets;
    mesh::SyncStatePayload payload{origin, {}};
    std::size_t size = empty_size;
    auto flush = [&packets, &payload, &size, empty_size] {
        if (payload.states.empty()) return;
        packets.push_back(
            mesh::Envelope{1, mesh::MessageType::SyncState, payload.to_bytes()}.to_bytes());
        payload.states.clear();
        size = empty_size;
    };
    for (const auto& state : states) {
        const std::size_t needed = state_size(state);
        if (empty_size + needed > packet_limit) {
            logger.debug("State {} is too large for one packet ({} bytes)", state.key,
                         empty_size + needed);
            continue;
        }
        if (size + needed > packet_limit) flush();
        payload.states.push_back(state);
        size += needed;
    }
    flush();
    return packets;
}

DigestAnswerBudget::DigestAnswerBudget(std::chrono::steady_clock::duration period,
                                       std::size_t packets, std::size_t max_peers, Clock clock)
    : period_(period), packets_(packets), max_peers_(max_peers), clock_(std::move(clock)) {}

std::size_t DigestAnswerBudget::take(const std::string& peer, std::size_t wanted) {
    const auto now = clock_();
    auto found = buckets_.find(peer);
    if (found == buckets_.end()) {
        if (buckets_.size() >= max_peers_) {
            auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](auto& l, auto& r) {
                return l.second.updated < r.second.updated;
            });
            buckets_.erase(oldest);
        }
        found = buckets_.emplace(peer, Bucket{static_cast<double>(packets_), now}).first;
    }
    Bucket& bucket = found->second;
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    const double period = std::chrono::duration<double>(period_).count();
    const double full = static_cast<double>(packets_);
    if (period > 0 && elapsed > 0) {
        bucket.packets = std::min(full, bucket.packets + full * elapsed / period);
    } else if (period <= 0) {
        bucket.packets = full;
    }
    bucket.updated = now;
    // A small allowance for rounding: a bucket refilled over exactly one period is full.
    const auto available = static_cast<std::size_t>(bucket.packets + 1e-9);
    const std::size_t granted = std::min(wanted, available);
    bucket.packets = std::max(0.0, bucket.packets - static_cast<double>(granted));
    return granted;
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

std::string utf8_lossy(ByteView bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const int length = utf8_sequence(bytes);
        if (length > 0) {
            text.append(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::size_t>(length));
            bytes = bytes.subspan(static_cast<std::size_t>(length));
        } else {
            text.append(replacement);
            bytes = bytes.subspan(static_cast<std::size_t>(-length));
        }
    }
    return text;
}

}  // namespace vesk::network
