/*
 * Builds the Bloom filter digests a node gossips about its records, and reads from a filter which
 * part of the records it speaks for. A small table fits one filter; a larger one is split by hash
 * into parts, one filter per turn, each naming its part by markers set as ordinary probes.
 * GossipSchedule picks part, size and probe count from a running turn number, and the broadcaster
 * task loads the index and announces the result under the store lock. Writer and reader share the
 * marker strings and the sizing functions, so a change to one side must be matched on the other.
 */
#include "network/sync/gossip.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>

#include "core/log.h"
#include "core/runtime.h"
#include "mesh/transport.h"
#include "network/sync/digest_index.h"

namespace vesk::network {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"network::reticulum"};

}  // namespace

// The timestamp is part of the item, so a newer version of a record is a different item: a filter
// built with "k:5" does not thereby hold "k:6".
std::string digest_item(std::string_view key, std::int64_t last_updated) {
    return fmt::format("{}:{}", key, last_updated);
}

// The count nearest bits per record times ln 2 gives the fewest false claims: 1000 records in 8000
// bits give 8 * 0.693 = 5.5, so 6 probes, if the limit allows. Zero records count as one, which
// avoids dividing by zero.
std::uint32_t gossip_probe_count(std::size_t bits, std::size_t records) {
    const double per_record =
        static_cast<double>(bits) / static_cast<double>(std::max<std::size_t>(records, 1));
    const double best = std::round(per_record * std::numbers::ln2);
    const double limit = mesh::SimpleBloom::max_probe_count;
    return static_cast<std::uint32_t>(std::clamp(best, 1.0, limit));
}

// The size shrinks by a byte per turn through the top quarter, then starts over: from a largest of
// 100 bytes, turns 0 to 24 give 100 down to 76. Another size maps a record to other bits, so a
// record claimed falsely in one turn is unlikely to stay hidden in the next.
std::size_t gossip_filter_size(std::size_t records, std::uint64_t turn) {
    // Comparing first keeps the multiplication from overflowing on a huge count; the + 7 rounds
    // bits up to whole bytes.
    const std::size_t wanted = records > gossip_filter_bytes * 8
                                   ? gossip_filter_bytes
                                   : (records * gossip_filter_bits_per_record + 7) / 8;
    const std::size_t largest = std::clamp(wanted, gossip_filter_min_bytes, gossip_filter_bytes);
    const std::size_t sizes = largest / 4;
    return largest - static_cast<std::size_t>(turn % sizes);
}

// Two markers are set in each part filter, so their bits come off before the records are counted.
// A filter too small for them holds nothing, and the subtraction cannot wrap.
std::size_t gossip_part_capacity(std::size_t bytes) {
    const std::size_t bits = bytes * 8;
    const std::size_t markers = 2 * gossip_marker_probes;
    return bits > markers ? (bits - markers) / gossip_filter_bits_per_record : 0;
}

std::uint32_t gossip_part_count(std::size_t records) {
    if (records * gossip_filter_bits_per_record <= gossip_filter_bytes * 8) return 1;
    // Capacity is taken at the smallest size a round of parts uses, so an average part fits at
    // every size.
    const std::size_t capacity =
        std::max<std::size_t>(gossip_part_capacity(gossip_filter_bytes - gossip_part_sizes + 1), 1);
    // Counts stay powers of two because digest_part_count tests no others. At gossip_max_parts the
    // doubling stops, and further records only make the filters fuller.
    std::uint32_t count = 2;
    while (count < gossip_max_parts && records > capacity * count) count *= 2;
    return count;
}

double gossip_false_claim_bound(std::size_t bytes, bool part) {
    const std::size_t bits = bytes * 8;
    if (bits == 0) return 0;
    // The most items the node puts in a filter of this size: a part filter holds its
    // capacity and the two markers; a whole one the most records whose schedule sends this
    // size. A size the node never sends is judged at the node's bits per record.
    std::size_t items = 0;
    if (part) {
        const std::size_t capacity = gossip_part_capacity(bytes);
        if (capacity > 0) items = capacity + 2;
    } else {
        // Counting down from the most records one whole filter takes, the first match is the
        // fullest table that sends this size. The range test mirrors the sizes gossip_filter_size
        // cycles through.
        for (std::size_t records = gossip_filter_bytes * 8 / gossip_filter_bits_per_record;
             records > 0 && items == 0; --records) {
            const std::size_t largest = gossip_filter_size(records, 0);
            if (bytes <= largest && bytes > largest - largest / 4) items = records;
        }
    }
    if (items == 0) items = std::max<std::size_t>(bits / gossip_filter_bits_per_record, 1);
    const std::uint32_t probes = gossip_probe_count(bits, items);
    // Expected share of set bits; a false claim needs every probe to hit one. With 1000 items in
    // 8000 bits and 6 probes the fill is 0.528, raised to 0.544 by the spread, and the bound is
    // 0.544^6, about 0.026.
    const double fill = 1.0 - std::exp(-static_cast<double>(probes) * static_cast<double>(items) /
                                       static_cast<double>(bits));
    // A real filter's fill spreads around its expectation: three standard deviations more.
    const double spread = 3.0 * std::sqrt(fill * (1.0 - fill) / static_cast<double>(bits));
    return std::pow(std::min(fill + spread, 1.0), static_cast<double>(probes));
}

// Without the mixing, a count of 2 would leave part 0 only even hashes, and as the bit count is a
// multiple of 8 they would crowd onto even bits.
std::uint32_t digest_part_of(std::uint64_t hash, std::uint32_t count) {
    if (count <= 1) return 0;
    // The finaliser of splitmix64: the part says nothing of the bits the hash takes mod m.
    std::uint64_t z = hash ^ 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<std::uint32_t>(z % count);
}

namespace {

std::string parts_marker(std::uint32_t count) { return fmt::format("#parts {}", count); }

std::string part_marker(const DigestPart& part) {
    return fmt::format("#part {} of {}", part.index, part.count);
}

void set_marker(mesh::SimpleBloom& bloom, const std::string& marker) {
    for (std::uint32_t i = 0; i < gossip_marker_probes; ++i)
        bloom.set_probe(mesh::SimpleBloom::probe_hash(marker, i));
}

bool has_marker(const mesh::SimpleBloom& bloom, const std::string& marker) {
    for (std::uint32_t i = 0; i < gossip_marker_probes; ++i) {
        if (!bloom.has_probe(mesh::SimpleBloom::probe_hash(marker, i))) return false;
    }
    return true;
}

}  // namespace

double digest_fill(const mesh::SimpleBloom& bloom) {
    if (bloom.bits.empty()) return 0;
    std::size_t set = 0;
    for (std::uint8_t byte : bloom.bits) set += static_cast<std::size_t>(std::popcount(byte));
    return static_cast<double>(set) / static_cast<double>(bloom.bits.size() * 8);
}

void mark_digest_part(mesh::SimpleBloom& bloom, const DigestPart& part) {
    if (part.whole() || bloom.bits.empty()) return;
    set_marker(bloom, parts_marker(part.count));
    set_marker(bloom, part_marker(part));
}

// Returns 1, meaning whole, whenever the markers cannot be believed. An overfull filter would
// claim almost any marker by chance, so it is not asked.
std::uint32_t digest_part_count(const mesh::SimpleBloom& bloom) {
    if (bloom.bits.empty() || digest_fill(bloom) > gossip_marker_max_fill) return 1;
    std::uint32_t count = 1;
    for (std::uint32_t c = 2; c <= gossip_max_parts; c *= 2) {
        if (!has_marker(bloom, parts_marker(c))) continue;
        if (count > 1) return 1;  // two counts claimed: none is believed
        count = c;
    }
    return count;
}

bool digest_names_part(const mesh::SimpleBloom& bloom, const DigestPart& part) {
    return !bloom.bits.empty() && has_marker(bloom, part_marker(part));
}

// A filter never loses a marker set in it, but may show others by chance. A part is therefore
// accepted only when exactly one index answers; none or two make the digest count as whole.
DigestPart digest_part(const mesh::SimpleBloom& bloom) {
    const std::uint32_t count = digest_part_count(bloom);
    if (count == 1) return {};
    std::optional<std::uint32_t> index;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!digest_names_part(bloom, {i, count})) continue;
        if (index) return {};
        index = i;
    }
    if (!index) return {};
    return {*index, count};
}

// Each call spends a turn. With 4 parts, turns 8 to 11 form round 2: they share one size and send
// parts 0 to 3. The caller must keep the index unchanged during the call, as size and contents are
// read separately.
mesh::SimpleBloom GossipSchedule::next(const StateDigestIndex& index) {
    const std::uint64_t turn = turn_++;
    const std::uint32_t count = gossip_part_count(index.size());
    if (count == 1) {
        last_part_ = {};
        const std::size_t bytes = gossip_filter_size(index.size(), turn);
        return index.filter(bytes, gossip_probe_count(bytes * 8, index.size()));
    }
    // One size per round of parts: within a round every item is in exactly one filter.
    const std::uint64_t round = turn / count;
    const std::size_t bytes =
        gossip_filter_bytes - static_cast<std::size_t>(round % gossip_part_sizes);
    last_part_ = {static_cast<std::uint32_t>(turn % count), count};
    const std::size_t items = index.part_size(last_part_) + 2;  // the markers count as items
    return index.filter(bytes, gossip_probe_count(bytes * 8, items), last_part_);
}

asio::awaitable<void> gossip_broadcaster_task(std::string announce_key,
                                              std::string /*destination_hash*/,
                                              core::VeskDBHandle store,
                                              std::shared_ptr<mesh::MeshTransport> transport,
                                              std::chrono::steady_clock::duration interval,
                                              std::shared_ptr<StateDigestIndex> index) {
    if (!index) index = std::make_shared<StateDigestIndex>();
    logger.info(
        "DePIN Gossip active. Broadcaster will broadcast Bloom Filter digest every 5 minutes.");
    // From a random turn, so that a restarted node does not repeat its sizes in step.
    GossipSchedule schedule(std::random_device{}());
    for (;;) {
        // Sleeping first also paces the failure path: after a failed load the loop comes back here
        // and waits a full interval, with the lock released.
        co_await core::sleep_for(interval);
        // Held until the announce returns, so the digest matches the table it went out for.
        auto db = co_await store->lock();
        // The first turn reads the whole table: on the blocking pool, the lock held.
        auto loading = core::run_blocking([&index, &db] { return index->load(*db); });
        if (!co_await std::move(loading)) continue;
        mesh::SyncDigestPayload digest{transport->identity_hash(), schedule.next(*index)};
        mesh::Envelope envelope{1, mesh::MessageType::SyncDigest, digest.to_bytes()};
        const Bytes bytes = envelope.to_bytes();
        auto announced = co_await transport->announce(announce_key, bytes);
        if (announced) {
            logger.info("Gossiped ZMPDigest (Bloom Filter) to the Reticulum mesh.");
        } else {
            // A failed announce is not repeated. Its turn is spent, so in a split table that part
            // waits for the next round.
            logger.warn("Failed to broadcast ZMPDigest: {}", announced.error().message());
        }
    }
}

}  // namespace vesk::network
