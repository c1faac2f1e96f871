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

// The byte count of turn `turn`'s filter over `records` items: sized for the record count
// (within the bounds above), then made smaller by up to a quarter, turn by turn. A probe's bit
// is its hash mod m, so in a filter of another size an item takes unrelated bits: a record
// that one turn's filter falsely claims is told apart in a later turn, whatever the tables
// hold, and every record a peer lacks eventually reaches it.
std::size_t gossip_filter_size(std::size_t records, std::uint64_t turn);

// The probe count that suits `records` items in `bits` bits: bits / records * ln 2, rounded,
// at least 1 and at most what receivers accept (SimpleBloom::max_probe_count). An empty table
// counts as one record. Also the most probes the node tests of a peer's filter of that size.
std::uint32_t gossip_probe_count(std::size_t bits, std::size_t records);

// How many of `records` items (of `record_size` mean bytes) a part turn's filter of `bits`
// bits holds: the fewest for which the held records outside it that still look lacking to
// the peer are about two answers' worth. An answer carries the records that look lacking from
// where the last one stopped, so the fewer held ones among them, the more of the truly
// lacking ones it brings; fewer than an answer's worth would leave its room unused.
std::size_t gossip_part_items(std::size_t bits, std::size_t records, double record_size);

// The item a record stands for in a digest: "key:last_updated" in decimal, so that a changed
// record is a new item.
std::string digest_item(std::string_view key, std::int64_t last_updated);

// Which filter each gossip turn sends, sized by gossip_filter_size. Each filter holds every
// item, but when there are more than two items per bit a lacking record can look held in
// every size; then part turns hold gossip_part_items of them, picked afresh by the turn,
// which lets such records through. A part turn also draws an answer of held records (they
// look lacking outside the part), so one after which nothing new was merged puts the next
// one further off, twice as far each time up to max_part_turn_gap turns; one that brought
// records brings them back to every turn. At rest that is one answer in four turns. Used by
// the gossip task alone; needs the store lock, as the index does.
class GossipSchedule {
public:
    static constexpr std::uint64_t part_turn_gap = 1;
    static constexpr std::uint64_t max_part_turn_gap = 4;

    explicit GossipSchedule(std::uint64_t first_turn = 0) : turn_(first_turn) {}

    // The next turn's filter over `index`; judges the last part turn by the writes since.
    mesh::SimpleBloom next(const StateDigestIndex& index);
    // Whether the filter next() returned last was a part turn's.
    bool last_was_part() const { return last_was_part_; }

private:
    std::uint64_t turn_;
    std::uint64_t gap_ = part_turn_gap;
    std::uint64_t since_part_ = 0;
    bool last_was_part_ = false;
    bool judging_ = false;  // a part turn went out and its outcome is not yet judged
    std::uint64_t writes_at_part_ = 0;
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
