#include "network/sync/gossip.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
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

std::string digest_item(std::string_view key, std::int64_t last_updated) {
    return fmt::format("{}:{}", key, last_updated);
}

std::uint32_t gossip_probe_count(std::size_t bits, std::size_t records) {
    const double per_record =
        static_cast<double>(bits) / static_cast<double>(std::max<std::size_t>(records, 1));
    const double best = std::round(per_record * std::numbers::ln2);
    const double limit = mesh::SimpleBloom::max_probe_count;
    return static_cast<std::uint32_t>(std::clamp(best, 1.0, limit));
}

std::size_t gossip_filter_size(std::size_t records, std::uint64_t turn) {
    const std::size_t wanted = records > gossip_filter_bytes * 8
                                   ? gossip_filter_bytes
                                   : (records * gossip_filter_bits_per_record + 7) / 8;
    const std::size_t largest = std::clamp(wanted, gossip_filter_min_bytes, gossip_filter_bytes);
    const std::size_t sizes = largest / 4;
    return largest - static_cast<std::size_t>(turn % sizes);
}

std::size_t gossip_part_items(std::size_t bits, std::size_t records, double record_size) {
    const std::size_t room = sync_state_packet_limit - sync_state_envelope_overhead;
    const double per_packet =
        std::max(1.0, std::floor(static_cast<double>(room) / std::max(record_size, 1.0)));
    const double target = 2.0 * static_cast<double>(digest_answer_packets_per_period) * per_packet;
    // Held records outside a part of `items` that look lacking: each passes unless all of its
    // probes hit set bits.
    auto looking_lacking = [bits, records](std::size_t items) {
        const double k = gossip_probe_count(bits, items);
        const double set = 1.0 - std::exp(-k * static_cast<double>(items) /
                                          static_cast<double>(std::max<std::size_t>(bits, 1)));
        return static_cast<double>(records - items) * (1.0 - std::pow(set, k));
    };
    // Falls as the part grows (fewer outside it, and each more likely claimed).
    std::size_t low = 1;
    std::size_t high = records;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (looking_lacking(middle) <= target) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

mesh::SimpleBloom GossipSchedule::next(const StateDigestIndex& index) {
    if (judging_) {
        const bool brought = index.writes() != writes_at_part_;
        gap_ = brought ? part_turn_gap : std::min(gap_ * 2, max_part_turn_gap);
        judging_ = false;
    }
    const std::uint64_t turn = turn_++;
    const std::size_t bytes = gossip_filter_size(index.size(), turn);
    const std::size_t bits = bytes * 8;
    ++since_part_;
    std::size_t items = index.size();
    last_was_part_ = false;
    if (index.size() > 2 * bits && since_part_ >= gap_) {
        items = gossip_part_items(bits, index.size(), index.mean_record_size());
        last_was_part_ = items < index.size();
        since_part_ = 0;
        judging_ = last_was_part_;
        writes_at_part_ = index.writes();
    }
    return index.filter(bytes, gossip_probe_count(bits, items), items, turn);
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
        co_await core::sleep_for(interval);
        // Held until the announce returns, so the digest matches the table it went out for.
        auto db = co_await store->lock();
        if (!index->load(*db)) continue;
        mesh::SyncDigestPayload digest{transport->identity_hash(), schedule.next(*index)};
        mesh::Envelope envelope{1, mesh::MessageType::SyncDigest, digest.to_bytes()};
        const Bytes bytes = envelope.to_bytes();
        auto announced = co_await transport->announce(announce_key, bytes);
        if (announced) {
            logger.info("Gossiped ZMPDigest (Bloom Filter) to the Reticulum mesh.");
        } else {
            logger.warn("Failed to broadcast ZMPDigest: {}", announced.error().message());
        }
    }
}

}  // namespace vesk::network
