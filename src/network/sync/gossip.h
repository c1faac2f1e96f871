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
namespace vesk::network {
class StateDigestIndex;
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
// The largest filter the node sends: the most that keeps the digest within one relayed
// announce (252 bytes, 2,016 bits). Receivers take the size and the probe count from the
// payload.
inline constexpr std::size_t gossip_filter_bytes =
    gossip_announce_app_data_limit - gossip_digest_overhead;
// The smallest filter worth its announce, and the bits per record aimed at below the largest
// (a false positive rate near 1 %).
inline constexpr std::size_t gossip_filter_min_bytes = 32;
inline constexpr std::size_t gossip_filter_bits_per_record = 10;
inline constexpr std::chrono::seconds gossip_period{300};

// The byte count of turn `turn`'s filter over `records` items: sized for the record count
// (within the bounds above), then made smaller by up to a quarter, turn by turn. A probe's bit
// is its hash mod m, so in a filter of another size an item takes unrelated bits: a record
// that one turn's filter falsely claims is told apart in a later turn, whatever the tables
// hold, and every record a peer lacks eventually reaches it.
std::size_t gossip_filter_size(std::size_t records, std::uint64_t turn);

// The probe count that suits `records` items in `bits` bits: bits / records * ln 2, rounded,
// at least 1 and at most what receivers accept (SimpleBloom::max_probe_count). An empty table
// counts as one record.
std::uint32_t gossip_probe_count(std::size_t bits, std::size_t records);

// The item a record stands for in a digest: "key:last_updated" in decimal, so that a changed
// record is a new item.
std::string digest_item(std::string_view key, std::int64_t last_updated);

// Turn `turn`'s filter over the items of `index` (loaded): sized by gossip_filter_size, probes
// by gossip_probe_count for what it holds. It holds every item, but when there are more than
// two items per bit, every other turn holds as many items as bits, picked afresh by the turn:
// beyond that a lacking record can look held in every size, and a filter over part of the
// items lets it through (with some records the peer holds, which it then ignores). Needs
// the store lock, as the index does.
mesh::SimpleBloom state_digest_filter(const StateDigestIndex& index, std::uint64_t turn);

// Every `interval` (the first after one interval): under the store lock, builds the digest
// from `index` (loading it from the store the first time), wraps it as a SyncDigest envelope
// from the node's identity and announces it under `announce_key`; one line per announce,
// success or failure. A store error skips the turn silently. Never returns; watches no token.
// `destination_hash` is kept for nothing. Without an index the task keeps one of its own.
boost::asio::awaitable<void> gossip_broadcaster_task(
    std::string announce_key, std::string destination_hash, core::VeskDBHandle store,
    std::shared_ptr<mesh::MeshTransport> transport,
    std::chrono::steady_clock::duration interval = gossip_period,
    std::shared_ptr<StateDigestIndex> index = nullptr);

}  // namespace vesk::network
