#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/db.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "mesh/zmp.h"

namespace vesk::mesh {
class MeshTransport;
}

// The periodic Bloom-filter digest of the replicated state, announced as the app data of the
// node-state destination so that peers can tell which records they lack.

namespace vesk::network {

// The filter the node sends: 12,000 bytes (96,000 bits) and 5 probes, whatever the table size.
inline constexpr std::size_t gossip_filter_bytes = 12'000;
inline constexpr std::uint32_t gossip_probe_count = 5;
inline constexpr std::chrono::seconds gossip_period{300};

// The item a record stands for in a digest: "key:last_updated" in decimal, so that a changed
// record is a new item.
std::string digest_item(std::string_view key, std::int64_t last_updated);

// The node's filter over every row of crdt_state. Needs the store lock; fails with the first
// store error.
Result<mesh::SimpleBloom, core::SqliteError> state_digest_filter(core::VeskDB& db);

// Every `interval` (the first after one interval): under the store lock, builds the digest,
// wraps it as a SyncDigest envelope from the node's identity and announces it under
// `announce_key`; one line per announce, success or failure. A store error skips the turn
// silently. Never returns; watches no token. `destination_hash` is kept for nothing.
boost::asio::awaitable<void> gossip_broadcaster_task(
    std::string announce_key, std::string destination_hash, core::VeskDBHandle store,
    std::shared_ptr<mesh::MeshTransport> transport,
    std::chrono::steady_clock::duration interval = gossip_period);

}  // namespace vesk::network
