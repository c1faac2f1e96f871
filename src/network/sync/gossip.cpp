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

mesh::SimpleBloom state_digest_filter(const StateDigestIndex& index, std::uint64_t turn) {
    const std::size_t bytes = gossip_filter_size(index.size(), turn);
    const std::size_t bits = bytes * 8;
    const bool in_part = index.size() > 2 * bits && turn % 2 == 1;
    const std::size_t items = in_part ? bits : index.size();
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
    std::uint64_t turn = std::random_device{}();
    for (;;) {
        co_await core::sleep_for(interval);
        // Held until the announce returns, so the digest matches the table it went out for.
        auto db = co_await store->lock();
        if (!index->load(*db)) continue;
        mesh::SyncDigestPayload digest{transport->identity_hash(),
                                       state_digest_filter(*index, turn++)};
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
