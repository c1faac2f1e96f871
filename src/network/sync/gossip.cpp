#include "network/sync/gossip.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/log.h"
#include "core/runtime.h"
#include "mesh/transport.h"
#include "network/sync/state_merge.h"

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

Result<mesh::SimpleBloom, core::SqliteError> state_digest_filter(core::VeskDB& db) {
    auto rows = crdt_digest_rows(db);
    if (!rows) return unexpected(rows.error());
    mesh::SimpleBloom bloom(gossip_filter_bytes,
                            gossip_probe_count(gossip_filter_bytes * 8, rows->size()));
    for (const auto& row : *rows) bloom.insert(digest_item(row.key, row.last_updated));
    return bloom;
}

asio::awaitable<void> gossip_broadcaster_task(std::string announce_key,
                                              std::string /*destination_hash*/,
                                              core::VeskDBHandle store,
                                              std::shared_ptr<mesh::MeshTransport> transport,
                                              std::chrono::steady_clock::duration interval) {
    logger.info(
        "DePIN Gossip active. Broadcaster will broadcast Bloom Filter digest every 5 minutes.");
    for (;;) {
        co_await core::sleep_for(interval);
        // Held until the announce returns, so the digest matches the table it went out for.
        auto db = co_await store->lock();
        auto bloom = state_digest_filter(*db);
        if (!bloom) continue;
        mesh::SyncDigestPayload digest{transport->identity_hash(), std::move(*bloom)};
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
