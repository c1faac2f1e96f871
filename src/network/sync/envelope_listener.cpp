#include "network/sync/envelope_listener.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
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
#include "rns/peer_share.h"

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
std::atomic<std::uint64_t> refused_records{0};

void log_merged(MergedLines& lines, const std::string& origin, std::size_t written,
                const std::string& first, const std::string& last) {
    if (!lines.limit.allow()) {
        lines.held_records += written;
        return;
    }
    if (const auto held = lines.limit.held_back(); held > 0) {
        logger.info("Gossip Merged: {} line(s) held back ({} records)", held,
                    lines.held_records.exchange(0));
    }
    if (written == 1) {
        logger.info("Gossip Merged: Updated {}", first);
    } else {
        logger.info("Gossip Merged: Updated {} records from {} ({} to {})", written, origin, first,
                    last);
    }
}

asio::awaitable<void> merge_state(const ListenerContext& context, core::VeskDB& db,
                                  const mesh::SyncStatePayload& state) {
    std::vector<CrdtRecord> records;
    records.reserve(state.states.size());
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
        records.push_back({entry.key, Bytes(entry.value.begin(), entry.value.end()),
                           entry.last_updated, state.origin});
    }
    if (records.empty()) co_return;
    // The writes wait on the disk: on the blocking pool, the store lock held.
    auto merging = core::run_blocking([&db, &records] { return crdt_merge_batch(db, records); });
    const CrdtBatchOutcome outcome = co_await std::move(merging);

    std::size_t written = 0;
    const std::string* first = nullptr;
    const std::string* last = nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!outcome.written[i]) continue;
        context.digest_index->record_written(records[i].key, records[i].last_updated);
        if (written++ == 0) first = &records[i].key;
        last = &records[i].key;
    }
    if (written > 0) log_merged(*context.merged_lines, state.origin, written, *first, *last);

    if (outcome.failed == 0 || !context.merge_failure_lines->allow()) co_return;
    if (const auto held = context.merge_failure_lines->held_back(); held > 0) {
        logger.error("CRDT merge failed: {} line(s) held back", held);
    }
    const std::string failure = outcome.first_error ? outcome.first_error->message() : "";
    if (outcome.failed == 1) {
        logger.error("CRDT merge failed: {}", failure);
    } else {
        logger.error("CRDT merge failed: {} ({} records of the envelope not merged)", failure,
                     outcome.failed);
    }
}

asio::awaitable<void> answer_digest(const ListenerContext& context, core::VeskDB& db,
                                    const mesh::SyncDigestPayload& digest,
                                    const mesh::IncomingPacket& packet) {
    // An answer goes to the digest's source as a destination: one that is none ("wifi:", a
    // serial line) could never receive it, so it costs neither work nor budget.
    if (!mesh::parse_hash_text(packet.source)) co_return;
    DigestAnswerBudget& budget = *context.answer_budget;
    const DigestPeer who{digest_share_of(packet), packet.source};
    budget.judge(who, digest.bloom);
    // A look-up that finds nothing lacking costs no answer; a flood of them is bounded here.
    if (!budget.look_up(who.share)) {
        const auto refused = budget.refuse();
        if (refused_digest_lines.allow()) {
            logger.warn(
                "Digest look-ups spent: no answer to {} through {} ({} digests refused in all)",
                who.peer, who.share, refused);
        }
        co_return;
    }
    StateDigestIndex& index = *context.digest_index;
    auto loading = core::run_blocking([&index, &db] { return index.load(db); });
    if (!co_await std::move(loading)) co_return;

    // The lacking keys one answer could carry at most, from where the last answer to this peer
    // stopped (or from a random point), so that records the peer keeps refusing cannot keep
    // the others out for good. In memory: no store statement yet.
    const std::size_t peer_packets = budget.limits().peer_packets;
    const std::size_t most_keys =
        peer_packets * sync_state_packet_limit / state_record_size(0, 0) + 1;
    std::vector<std::string> lacking;
    auto collect = [&lacking, most_keys](const std::string& key) {
        lacking.push_back(key);
        return lacking.size() < most_keys;
    };
    // A part filter holds the peer's items of that part alone: only ours of it are asked for.
    const DigestPart part = digest_part(digest.bloom);
    // More probes than the node itself would use for a filter of this size over its items of
    // the part buy the peer nothing but work here.
    const std::uint32_t probes =
        gossip_probe_count(digest.bloom.bits.size() * 8, index.part_size(part));
    static thread_local std::minstd_rand random_start{std::random_device{}()};
    const auto walk = index.for_each_missing(digest.bloom, budget.cursor(who), random_start(),
                                             probes, collect, part);
    if (walk.lacking == 0) co_return;  // lacks nothing: no answer, no cost

    // Each record takes a packet at most: what the peer asks for, as its share's demand.
    const std::size_t asked = std::min(peer_packets, lacking.size());
    const std::size_t allowed = budget.available(who);
    if (allowed == 0) {
        budget.take(who, 0, asked);
        const auto refused = budget.refuse();
        if (refused_digest_lines.allow()) {
            logger.warn(
                "Digest answer budget spent: no answer to {} through {} ({} digests refused in "
                "all)",
                who.peer, who.share, refused);
        }
        co_return;
    }
    // The rows, as many as the allowed packets carry, on the blocking pool.
    const std::size_t room = allowed * sync_state_packet_limit;
    std::size_t tried = 0;
    auto reading = core::run_blocking([&db, &lacking, &tried, room] {
        std::vector<mesh::CRDTPlayerState> rows;
        std::size_t bytes = 0;
        for (; tried < lacking.size() && bytes < room; ++tried) {
            auto record = crdt_get(db, lacking[tried]);
            if (!record || !*record) continue;
            const auto& row = **record;
            rows.push_back({row.key, core::utf8_lossy(row.value), 0, row.last_updated});
            bytes += state_size(rows.back());
        }
        return rows;
    });
    const std::vector<mesh::CRDTPlayerState> delta = co_await std::move(reading);
    auto packed = pack_sync_state(context.transport->identity_hash(), delta, allowed);
    if (packed.consumed > 0) {
        budget.set_cursor(who, delta[packed.consumed - 1].key);
    } else if (tried > 0) {
        budget.set_cursor(who, lacking[tried - 1]);  // only rows that could not be read
    }
    // Only records no packet could carry: passed over, at no cost.
    if (packed.packets.empty()) co_return;
    budget.take(who, packed.packets.size(), std::max(asked, packed.packets.size()));
    if (delta_lines.allow()) {
        logger.info("Bloom Filter generated Delta of {} states for {}", walk.lacking,
                    digest.origin);
    }
    std::vector<std::string> items;
    items.reserve(packed.consumed);
    for (std::size_t i = 0; i < packed.consumed; ++i)
        items.push_back(digest_item(delta[i].key, delta[i].last_updated));
    budget.answered(who, items);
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
asio::awaitable<void> check_proof(ListenerContext context, mesh::ZMPProofPayload proof,
                                  ProofChecks::Slot slot) {
    // A check that fails hands its slot on too: else the checks waiting for it wait for ever.
    try {
        co_await hub_proof(context, proof);
    } catch (...) {
        slot.finish();
        throw;
    }
    slot.finish();
}

// Each handler decodes its payload; one that does not decode is dropped without a line.
asio::awaitable<void> dispatch(const ListenerContext& context, core::VeskDB& db,
                               const mesh::Envelope& envelope, const mesh::IncomingPacket& packet) {
    switch (envelope.message_type) {
    case MessageType::SyncState: {
        auto state = mesh::SyncStatePayload::from_bytes(envelope.payload);
        if (state) co_await merge_state(context, db, *state);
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

namespace {

// The network an address text lies in, counted as one share, as "192.0.2.0/24" or
// "2001:db8::/64"; empty for a text that is no address. One host holds many addresses of its
// network, not many networks.
std::string network_of(std::string_view text) {
    std::string prefix = rns::peer_prefix_text(text);
    if (prefix.empty()) return prefix;
    return prefix + (prefix.find(':') == std::string::npos ? "/24" : "/64");
}

}  // namespace

std::string digest_share_of(const mesh::IncomingPacket& packet) {
    if (!packet.remote.empty()) {
        std::string network = network_of(packet.remote);
        return network.empty() ? packet.remote : network;
    }
    const std::string& source = packet.source;
    if (source.starts_with("wifi:")) return "wifi";
    // A datagram's "address:port": the port is the sender's to choose.
    const auto colon = source.rfind(':');
    if (colon != std::string::npos && colon + 1 < source.size() &&
        source.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        std::string network = network_of(source.substr(0, colon));
        if (!network.empty()) return network;
    }
    return source;
}

DigestAnswerBudget::DigestAnswerBudget(DigestAnswerLimits limits, Clock clock)
    : limits_(limits),
      clock_(std::move(clock)),
      all_{static_cast<double>(limits.all_packets), clock_()} {}

void DigestAnswerBudget::refill(Bucket& bucket, double rate, double full) const {
    const auto now = clock_();
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    const double period = std::chrono::duration<double>(limits_.period).count();
    if (period <= 0) {
        bucket.packets = full;
    } else if (elapsed > 0) {
        bucket.packets += rate * elapsed / period;
    }
    // A part that shrank as others began to ask keeps no more than its new worth.
    bucket.packets = std::min(bucket.packets, full);
    bucket.updated = now;
}

bool DigestAnswerBudget::recent(std::chrono::steady_clock::time_point at) const {
    // Two periods: a peer that sends one digest a period counts all along, not only after
    // its digest of this period.
    return clock_() - at < 2 * limits_.period;
}

bool DigestAnswerBudget::asking(const Share& entry) const {
    return entry.asked && recent(*entry.asked);
}

double DigestAnswerBudget::demand(const Share& entry) const {
    const double period = std::chrono::duration<double>(limits_.period).count();
    const double elapsed = std::chrono::duration<double>(clock_() - entry.demand.updated).count();
    if (period <= 0) return entry.demand.packets;
    return entry.demand.packets * std::exp(-std::max(elapsed, 0.0) / period);
}

double DigestAnswerBudget::share_part(const Share& through) const {
    // Water-filling: the shares that ask for less than an even split get what they ask for,
    // the rest share what is left evenly. Shares at rest take no part.
    const double cap = static_cast<double>(limits_.share_packets);
    std::vector<double> asks;
    for (const auto& [name, entry] : shares_) {
        if (&entry == &through || asking(entry))
            asks.push_back(std::clamp(demand(entry), 1.0, cap));
    }
    std::sort(asks.begin(), asks.end());
    double left = static_cast<double>(limits_.all_packets);
    std::size_t sharing = asks.size();
    for (const double ask : asks) {
        if (ask * static_cast<double>(sharing) > left)
            return std::min(cap, left / static_cast<double>(sharing));
        left -= ask;
        --sharing;
    }
    return cap;
}

DigestAnswerBudget::Parts DigestAnswerBudget::parts(const DigestPeer& who, const Peer& own,
                                                    const Share& through) const {
    std::size_t askers = 0;
    std::size_t standing = 0;
    for (auto at = peers_.lower_bound(PeerKey{who.share, {}});
         at != peers_.end() && at->first.first == who.share; ++at) {
        if (&at->second != &own && !recent(at->second.asked)) continue;
        ++askers;
        if (at->second.standing) ++standing;
    }
    const double part = share_part(through);
    Parts out;
    // With no peer in standing asking, the reserve would lie idle: all of the part is open.
    out.reserve = standing > 0 ? limits_.reserve * part : 0.0;
    out.open = part - out.reserve;
    out.peer = out.open / static_cast<double>(std::max<std::size_t>(askers, 1));
    if (own.standing)
        out.peer += out.reserve / static_cast<double>(std::max<std::size_t>(standing, 1));
    out.peer = std::min(out.peer, static_cast<double>(limits_.peer_packets));
    return out;
}

DigestAnswerBudget::Peer& DigestAnswerBudget::peer(const DigestPeer& who) {
    PeerKey key{who.share, who.peer};
    auto found = peers_.find(key);
    if (found == peers_.end()) {
        if (peers_.size() >= std::max<std::size_t>(limits_.max_peers, 1)) {
            // A flood of fresh identities must not push out the peers in standing, nor those
            // answered and waiting to show they merged it: standing is earned over turns.
            auto rank = [](const Peer& p) {
                return p.standing ? 2 : p.answer_items.empty() ? 0 : 1;
            };
            auto gives_way = [&rank](const Peer& l, const Peer& r) {
                if (rank(l) != rank(r)) return rank(l) < rank(r);
                return l.asked < r.asked;
            };
            auto first = std::min_element(
                peers_.begin(), peers_.end(),
                [&gives_way](auto& l, auto& r) { return gives_way(l.second, r.second); });
            peers_.erase(first);
        }
        const auto now = clock_();
        found = peers_.emplace(std::move(key), Peer{{0, now}, now, std::nullopt, false, {}}).first;
        // A newcomer starts with one period of its part as the asking peers split it: alone, a
        // full answer at once; among a crowd, its turn comes with theirs.
        found->second.bucket.packets = parts(who, found->second, share(who.share)).peer;
    }
    found->second.asked = clock_();
    return found->second;
}

DigestAnswerBudget::Share& DigestAnswerBudget::share(const std::string& name) {
    auto found = shares_.find(name);
    if (found == shares_.end()) {
        if (shares_.size() >= std::max<std::size_t>(limits_.max_shares, 1)) {
            // Shares at rest go first: forgetting one that asks would hand it a fresh part.
            auto oldest =
                std::min_element(shares_.begin(), shares_.end(), [this](auto& l, auto& r) {
                    if (asking(l.second) != asking(r.second)) return !asking(l.second);
                    return l.second.heard < r.second.heard;
                });
            shares_.erase(oldest);
        }
        const auto now = clock_();
        Share fresh;
        fresh.reserve = {0, now};
        fresh.open = {0, now};
        fresh.lookups = {static_cast<double>(limits_.share_lookups), now};
        fresh.heard = now;
        fresh.demand = {0, now};
        found = shares_.emplace(name, std::move(fresh)).first;
        // One period of its part as the asking shares split it, never a full share's worth:
        // a share forgotten and heard again gains nothing.
        const double part = share_part(found->second);
        found->second.reserve.packets = limits_.reserve * part;
        found->second.open.packets = part - found->second.reserve.packets;
    }
    found->second.heard = clock_();
    return found->second;
}

double DigestAnswerBudget::refilled(const DigestPeer& who, Peer& own, Share& through) {
    through.asked = clock_();
    const Parts part = parts(who, own, through);
    // At least one packet's room in every bucket, so that a small part adds up to a packet
    // over periods.
    refill(own.bucket, part.peer, std::max(part.peer, 1.0));
    refill(through.reserve, part.reserve, std::max(part.reserve, 1.0));
    refill(through.open, part.open, std::max(part.open, 1.0));
    const double all = static_cast<double>(limits_.all_packets);
    refill(all_, all, std::max(all, 1.0));
    const double shared = through.open.packets + (own.standing ? through.reserve.packets : 0.0);
    return std::min({own.bucket.packets, shared, all_.packets});
}

bool DigestAnswerBudget::look_up(const std::string& name) {
    Share& through = share(name);
    const double lookups = static_cast<double>(limits_.share_lookups);
    refill(through.lookups, lookups, std::max(lookups, 1.0));
    if (through.lookups.packets < 1.0) return false;
    through.lookups.packets -= 1.0;
    return true;
}

std::size_t DigestAnswerBudget::available(const DigestPeer& who) {
    Share& through = share(who.share);
    Peer& own = peer(who);
    // A small allowance for rounding: a bucket refilled over exactly one period is full.
    return static_cast<std::size_t>(refilled(who, own, through) + 1e-9);
}

std::size_t DigestAnswerBudget::take(const DigestPeer& who, std::size_t wanted,
                                     std::optional<std::size_t> asked) {
    {
        Share& through = share(who.share);
        const std::size_t ask = std::min(asked.value_or(wanted), limits_.peer_packets);
        through.demand.packets = demand(through) + static_cast<double>(ask);
        through.demand.updated = clock_();
        if (ask > 0) through.asked = clock_();
    }
    if (wanted == 0) return 0;
    const std::size_t granted = std::min(wanted, available(who));
    if (granted == 0) return 0;
    Peer& own = peers_.find(PeerKey{who.share, who.peer})->second;
    Share& through = shares_.find(who.share)->second;
    double taken = static_cast<double>(granted);
    own.bucket.packets = std::max(0.0, own.bucket.packets - taken);
    all_.packets = std::max(0.0, all_.packets - taken);
    // Peers in standing draw on the reserve first, leaving the open part to the others.
    if (own.standing) {
        const double from_reserve = std::min(taken, through.reserve.packets);
        through.reserve.packets -= from_reserve;
        taken -= from_reserve;
    }
    through.open.packets = std::max(0.0, through.open.packets - taken);
    return granted;
}

void DigestAnswerBudget::answered(const DigestPeer& who, const std::vector<std::string>& items) {
    auto found = peers_.find(PeerKey{who.share, who.peer});
    if (found == peers_.end() || items.empty()) return;
    auto& kept = found->second.answer_items;
    // Kept until a digest of the part they lie in says whether the peer merged them: a peer
    // that sends part filters shows that part again only a round of turns later.
    if (!kept.empty() || found->second.standing) return;
    // Spread over the answer: a record the peer's merge refuses is one of several.
    const std::size_t count = std::min(items.size(), kept_answer_items);
    for (std::size_t i = 0; i < count; ++i) kept.push_back(items[i * items.size() / count]);
}

bool DigestAnswerBudget::judge(const DigestPeer& who, const mesh::SimpleBloom& bloom) {
    auto found = peers_.find(PeerKey{who.share, who.peer});
    if (found == peers_.end() || found->second.standing || found->second.answer_items.empty())
        return false;
    if (bloom.bits.empty() || bloom.probe_count == 0) return false;
    // A blunt filter holds any item with good odds: only one as sharp as the node's own of its
    // size says what the peer holds. Its markers are then read reliably too.
    const std::uint32_t count = digest_part_count(bloom);
    const double false_claims =
        std::pow(digest_fill(bloom), static_cast<double>(bloom.probe_count));
    if (false_claims > gossip_false_claim_bound(bloom.bits.size(), count > 1)) return false;
    // Only the markers of the kept items' own parts are looked up: a few looks, not a search.
    auto& kept = found->second.answer_items;
    std::size_t judged = 0;
    bool holds_all = true;
    for (auto at = kept.begin(); at != kept.end();) {
        const DigestPart part{digest_part_of(mesh::SimpleBloom::probe_hash(*at, 0), count), count};
        if (!part.whole() && !digest_names_part(bloom, part)) {
            ++at;
            continue;
        }
        ++judged;
        // One lacking is enough to refuse: a guess holds one of several far more often than
        // all of them.
        if (!bloom.contains(*at)) holds_all = false;
        at = kept.erase(at);
    }
    if (judged == 0 || !holds_all) return false;
    found->second.standing = true;
    kept.clear();
    return true;
}

bool DigestAnswerBudget::in_standing(const DigestPeer& who) const {
    auto found = peers_.find(PeerKey{who.share, who.peer});
    return found != peers_.end() && found->second.standing;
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
    if (checks_) checks_->end(share_, false);
}

void ProofChecks::Slot::finish() {
    auto checks = std::move(checks_);
    if (checks) checks->end(share_, true);
}

ProofChecks::ProofChecks(std::size_t per_share, std::size_t in_all, std::size_t waiting_per_share)
    : per_share_(per_share), in_all_(in_all), waiting_per_share_(waiting_per_share) {}

bool ProofChecks::submit(const std::string& share, const std::string& source, Start start) {
    {
        std::scoped_lock lock(mutex_);
        ShareState& state = shares_[share];
        // Checks that wait for a slot go first: a newcomer takes none from them.
        bool queued_ahead = !state.waiting.empty();
        for (const auto& [name, other] : shares_) {
            if (!other.waiting.empty() && other.running < per_share_) queued_ahead = true;
        }
        if (!queued_ahead && state.running < per_share_ && total_ < in_all_) {
            ++state.running;
            ++total_;
        } else {
            const bool already =
                std::any_of(state.waiting.begin(), state.waiting.end(),
                            [&source](const Waiting& w) { return w.source == source; });
            if (already || state.waiting.size() >= waiting_per_share_) {
                if (state.running == 0 && state.waiting.empty()) shares_.erase(share);
                ++refused_;
                return false;
            }
            state.waiting.push_back({source, std::move(start)});
            return true;
        }
    }
    start(Slot(shared_from_this(), share));
    return true;
}

std::optional<std::pair<std::string, ProofChecks::Start>> ProofChecks::next_locked() {
    if (total_ >= in_all_ || shares_.empty()) return std::nullopt;
    // The shares in turn, from the one after the share served last.
    auto at = shares_.upper_bound(last_served_);
    for (std::size_t looked = 0; looked < shares_.size(); ++looked, ++at) {
        if (at == shares_.end()) at = shares_.begin();
        ShareState& state = at->second;
        if (state.waiting.empty() || state.running >= per_share_) continue;
        Start start = std::move(state.waiting.front().start);
        state.waiting.pop_front();
        ++state.running;
        ++total_;
        last_served_ = at->first;
        return std::make_pair(at->first, std::move(start));
    }
    return std::nullopt;
}

void ProofChecks::end(const std::string& share, bool hand_on) {
    std::optional<std::pair<std::string, Start>> next;
    {
        std::scoped_lock lock(mutex_);
        auto found = shares_.find(share);
        if (found != shares_.end()) {
            --found->second.running;
            if (found->second.running == 0 && found->second.waiting.empty()) shares_.erase(found);
        }
        --total_;
        if (hand_on) next = next_locked();
    }
    if (next) next->second(Slot(shared_from_this(), next->first));
}

std::uint64_t ProofChecks::refused() const {
    std::scoped_lock lock(mutex_);
    return refused_;
}

std::size_t ProofChecks::running() const {
    std::scoped_lock lock(mutex_);
    return total_;
}

std::size_t ProofChecks::waiting() const {
    std::scoped_lock lock(mutex_);
    std::size_t count = 0;
    for (const auto& [name, state] : shares_) count += state.waiting.size();
    return count;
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
            auto envelope = mesh::Envelope::from_bytes(packet->data);
            if (!envelope) continue;
            auto proof = mesh::ZMPProofPayload::from_bytes(envelope->payload);
            if (!proof) continue;
            const std::string share = digest_share_of(*packet);
            auto executor = co_await asio::this_coro::executor;
            // A waiting check is kept by the checks themselves: it must not keep them in turn.
            ListenerContext for_check = context;
            for_check.proof_checks.reset();
            auto start = [executor, for_check, proof = *proof](ProofChecks::Slot slot) {
                core::spawn(executor, "hub_proof_check",
                            check_proof(for_check, proof, std::move(slot)));
            };
            if (!context.proof_checks->submit(share, proof->destination_hash, std::move(start)) &&
                refused_proof_lines.allow()) {
                logger.warn(
                    "ZMPProof REFUSED: too many hub proofs in check through {} ({} refused in "
                    "all)",
                    share, context.proof_checks->refused());
            }
            continue;
        }
        co_await handle_packet(context, std::move(*packet));
    }
}

}  // namespace vesk::network
