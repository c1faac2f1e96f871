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

// Bytes one record takes in a state envelope: key and value texts with their u64 lengths,
// the u32 field and the u64 timestamp.
constexpr std::size_t state_record_size(std::size_t key_size, std::size_t value_size) {
    return 8 + key_size + 8 + value_size + 4 + 8;
}
// Bytes of a state envelope around its records: the envelope header (13), the sender text
// (8 + 32 hex digits) and the list's count (8).
inline constexpr std::size_t sync_state_envelope_overhead = 13 + 8 + 32 + 8;
// The most bytes one state envelope of a digest answer may take: the largest plaintext of one
// encrypted Reticulum packet to a destination that still fits when a hub relays it.
inline constexpr std::size_t sync_state_packet_limit = 383;
// The most key and value bytes together that a record may hold and still travel in a digest
// answer (294).
inline constexpr std::size_t sync_state_max_record_bytes =
    sync_state_packet_limit - sync_state_envelope_overhead - state_record_size(0, 0);
// Answer packets one peer may get per gossip period; what its digest lacks beyond them follows
// in later turns.
inline constexpr std::size_t digest_answer_packets_per_period = 16;

// The byte count of turn `turn`'s filter over `records` items while one filter holds them
// all: sized for the record count (within the bounds above), then made smaller by up to a
// quarter, turn by turn. A probe's bit is its hash mod m, so in a filter of another size an
// item takes unrelated bits: a record that one turn's filter falsely claims is told apart in a
// later turn.
std::size_t gossip_filter_size(std::size_t records, std::uint64_t turn);

// The probe count that suits `records` items in `bits` bits: bits / records * ln 2, rounded,
// at least 1 and at most what receivers accept (SimpleBloom::max_probe_count). An empty table
// counts as one record. Also the most probes the node tests of a peer's filter over that many
// of its own items.
std::uint32_t gossip_probe_count(std::size_t bits, std::size_t records);

// Past what one filter holds at a low false-positive rate, the digest holds one part of the
// items at a time: the items fall into `count` parts by a hash of their own, and turn after
// turn the filters hold part 0, 1, ... in turn, so every item is in one filter per round of
// `count` turns. Two marker items (texts no record's item can be, as they lack the ":stamp")
// tell a receiver which part a filter holds, so that it tests only its own items of that part
// and a held record outside it is not taken for lacking; a receiver that does not read them
// sees a filter over fewer items.
struct DigestPart {
    std::uint32_t index = 0;
    std::uint32_t count = 1;  // 1: the filter holds every item

    bool whole() const { return count <= 1; }
    bool operator==(const DigestPart&) const = default;
};

// Parts are powers of two, at most this many (some 190,000 records at the part size below).
inline constexpr std::uint32_t gossip_max_parts = 1024;
// Probes of a marker: enough that a filter about half full, as the node's are, claims a marker
// it does not hold about once in 10^7 looks.
inline constexpr std::uint32_t gossip_marker_probes = 24;
// A filter fuller than this is not read for markers: a saturated one claims them all.
inline constexpr double gossip_marker_max_fill = 0.7;
// Filters of a part round take sizes from the largest down by less than this many bytes, one
// size per round, so that what one round's filters falsely claim is told apart in the next.
inline constexpr std::size_t gossip_part_sizes = 16;

// Items one filter of `bytes` bytes holds at about gossip_filter_bits_per_record bits each,
// room left for the markers.
std::size_t gossip_part_capacity(std::size_t bytes);

// The parts `records` items are held in: 1 while one filter holds them all, else the fewest
// (a power of two, at most gossip_max_parts) that keep each part within the capacity of the
// smallest filter a part round sends.
std::uint32_t gossip_part_count(std::size_t records);

// Which of `count` parts the item whose first probe hash is `hash` falls in. Independent of
// the item's bit positions in any filter size.
std::uint32_t digest_part_of(std::uint64_t hash, std::uint32_t count);

// The odds that a filter of `bytes` bytes claims an item it does not hold, as the node's own
// filters of that size do at their fullest (a part filter when `part`; the probe count and the
// fill the node's sizing gives), with room for the spread of a real filter's fill. A received
// filter that claims more often says little of what its sender holds.
double gossip_false_claim_bound(std::size_t bytes, bool part);

// The share of a filter's bits that are set.
double digest_fill(const mesh::SimpleBloom& bloom);

// Sets the markers of `part` in `bloom` (nothing for a whole filter).
void mark_digest_part(mesh::SimpleBloom& bloom, const DigestPart& part);
// The part count a received filter's markers name: 1 when none or more than one, or when the
// filter is too full to tell. A few marker looks.
std::uint32_t digest_part_count(const mesh::SimpleBloom& bloom);
// Whether the filter holds the marker of `part`.
bool digest_names_part(const mesh::SimpleBloom& bloom, const DigestPart& part);
// The part a received filter holds, as its markers tell; whole when it holds none, or no
// single one (a filter not from this node, a saturated one). Some gossip_max_parts marker
// looks at most, most of them ending at their first probe.
DigestPart digest_part(const mesh::SimpleBloom& bloom);

// The item a record stands for in a digest: "key:last_updated" in decimal, so that a changed
// record is a new item.
std::string digest_item(std::string_view key, std::int64_t last_updated);

// Which filter each gossip turn sends. While the items fit one filter, a filter over all of
// them sized by gossip_filter_size; past that, part filters (gossip_part_count parts) in
// turn, each at the low false-positive rate of gossip_part_capacity, the size changing each
// round. A lacking record is therefore told apart within one round of turns, however large
// the table, and a peer that holds the same records finds nothing lacking in any of them.
// Used by the gossip task alone; needs the store lock, as the index does.
class GossipSchedule {
public:
    explicit GossipSchedule(std::uint64_t first_turn = 0) : turn_(first_turn) {}

    // The next turn's filter over `index`.
    mesh::SimpleBloom next(const StateDigestIndex& index);
    // The part the filter next() returned last holds.
    const DigestPart& last_part() const { return last_part_; }

private:
    std::uint64_t turn_;
    DigestPart last_part_;
};

// Every `interval` (the first after one interval): under the store lock, builds the digest
// from `index` by a GossipSchedule (loading it from the store the first time), wraps it as a
// SyncDigest envelope from the node's identity and announces it under `announce_key`; one line per
// announce, success or failure. A store error skips the turn silently. Never returns; watches no
// token. `destination_hash` is kept for nothing. Without an index the task keeps one of its own.
boost::asio::awaitable<void> gossip_broadcaster_task(
    std::string announce_key, std::string destination_hash, core::VeskDBHandle store,
    std::shared_ptr<mesh::MeshTransport> transport,
    std::chrono::steady_clock::duration interval = gossip_period,
    std::shared_ptr<StateDigestIndex> index = nullptr);

}  // namespace vesk::network
