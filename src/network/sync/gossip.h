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

// The most app data a Reticulum announce carries once a hub passes it on: MTU 500 less the
// two-address header (35 bytes) and the announce's key, name hash, random hash and signature.
inline constexpr std::size_t gossip_announce_app_data_limit = 317;
// Envelope header (13), the sender text (8 + 32 hex digits), the filter's byte count (8) and
// its probe count (4) around the filter's bits.
inline constexpr std::size_t gossip_digest_overhead = 13 + 8 + 32 + 8 + 4;
// The filter the node sends: the largest that keeps the digest within one relayed announce
// (252 bytes, 2,016 bits). Receivers take the size and the probe count from the payload.
inline constexpr std::size_t gossip_filter_bytes =
    gossip_announce_app_data_limit - gossip_digest_overhead;
inline constexpr std::chrono::seconds gossip_period{300};

// The probe count that suits `records` items in `bits` bits: bits / records * ln 2, rounded,
// at least 1 and at most what receivers accept (SimpleBloom::max_probe_count). An empty table
// counts as one record.
std::uint32_t gossip_probe_count(std::size_t bits, std::size_t records);

// The item a record stands for in a digest: "key:last_updated" in decimal, so that a changed
// record is a new item.
std::string digest_item(std::string_view key, std::int64_t last_updated);

// The node's filter over every row of crdt_state: gossip_filter_bytes, probes by the record
// count. Needs the store lock; fails with the first store error.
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
