#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "core/sqlite.h"

namespace vesk::core {
class VeskDB;
}

// The replicated key/value state in the store's crdt_state table: the last-writer-wins merge of
// one incoming record and the two readers behind digest answers and digests. Every function
// runs on the store's one connection and needs the caller to hold the store lock for the whole
// call; none of them is safe to call concurrently on one VeskDB.

namespace vesk::network {

// One row of crdt_state.
struct CrdtRecord {
    std::string key;
    Bytes value;
    std::int64_t last_updated = 0;  // Unix seconds, set by the node that wrote the record
    std::string origin_node;        // identity hash text of the node that supplied it

    bool operator==(const CrdtRecord&) const = default;
};

// A record dated more than this ahead of our clock is refused: a peer with a runaway clock
// would otherwise win every later merge of that key.
inline constexpr std::int64_t crdt_future_limit_secs = 600;
// Timestamps closer than this count as concurrent updates, decided by origin.
inline constexpr std::int64_t crdt_window_secs = 300;

// The wall clock in whole seconds since the Unix epoch.
std::int64_t unix_now_seconds();

// Writes `record` (insert, or replace all three columns) when it wins against the stored row:
// a new key, or newer by more than the window, or within the window either way with a
// byte-wise greater origin. A record dated after now + 600 is refused with a warn line. True
// when written; the error is that of the final write only (a failed look-up counts as "new").
Result<bool, core::SqliteError> crdt_merge(core::VeskDB& db, const CrdtRecord& record,
                                           std::int64_t now = unix_now_seconds());

// What merging one envelope's records did.
struct CrdtBatchOutcome {
    std::vector<bool> written;  // per record, in order
    std::size_t failed = 0;     // records not merged for a store error
    std::optional<core::SqliteError> first_error;
};

// crdt_merge of each of `records` in order, in one transaction, so that an envelope costs one
// sync however many records it carries. A record whose write fails is counted and the others
// go on; when the store drops the transaction (a full disk, an I/O error) or the commit fails,
// none of it was written and every record counts as failed. Blocking: run it off the loops.
CrdtBatchOutcome crdt_merge_batch(core::VeskDB& db, const std::vector<CrdtRecord>& records,
                                  std::int64_t now = unix_now_seconds());

// Every row, in the store's order; the first row whose column has another type fails the call.
Result<std::vector<CrdtRecord>, core::SqliteError> crdt_all(core::VeskDB& db);

// The row of `key`, nullopt when there is none; a column of another type fails the call.
Result<std::optional<CrdtRecord>, core::SqliteError> crdt_get(core::VeskDB& db,
                                                              const std::string& key);

// One digest item source per row.
struct CrdtDigestRow {
    std::string key;
    std::int64_t last_updated = 0;
};

// Key and timestamp of every readable row, in the store's order. A row whose key
// or timestamp has another type (only an outside tool can write one) is skipped with a warn
// line, so that one bad row cannot stop the gossip; a store error fails the call.
Result<std::vector<CrdtDigestRow>, core::SqliteError> crdt_digest_rows(core::VeskDB& db);

}  // namespace vesk::network
