/*
 * Decides whether a replicated record replaces the stored row for its key, and reads the rows of
 * crdt_state back. A batch opens one transaction and passes its records in turn to crdt_merge,
 * which refuses timestamps too far ahead, compares the rest with the stored timestamp and origin,
 * and either leaves the row alone or upserts it. Reads go through typed column helpers, so a value
 * of another SQLite type surfaces as an error: the digest reader skips such a row, the full
 * readers fail, and the merge look-up treats it as absent.
 */
#include "network/sync/state_merge.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/db.h"
#include "core/int128.h"
#include "core/log.h"

namespace vesk::network {

namespace {

// The merge is one of the store's operations; its line carries the store's target.
const core::Logger logger{"core::db"};

using core::i128;
using core::SqliteError;
using core::Statement;

SqliteError column_type_error(int column) {
    return SqliteError(SQLITE_MISMATCH, fmt::format("Invalid column type at index: {}", column));
}

// Typed reads that refuse SQLite's silent conversions: a row of another shape is an error.
Result<std::string, SqliteError> text_column(const Statement& row, int column) {
    // Asking SQLite for text would convert an integer or blob without complaint, so the type is
    // checked before the value is fetched.
    if (row.column_type(column) != core::ColumnType::Text)
        return unexpected(column_type_error(column));
    return row.column_text(column);
}
Result<std::int64_t, SqliteError> integer_column(const Statement& row, int column) {
    if (row.column_type(column) != core::ColumnType::Integer) {
        return unexpected(column_type_error(column));
    }
    return row.column_int64(column);
}
Result<Bytes, SqliteError> blob_column(const Statement& row, int column) {
    if (row.column_type(column) != core::ColumnType::Blob)
        return unexpected(column_type_error(column));
    return row.column_blob(column);
}

// Reads columns by position: the SELECT lists of crdt_all and crdt_get must both stay in the order
// key, value, last_updated, origin_node. The first column of another type ends the read with its
// index in the error.
Result<CrdtRecord, SqliteError> record_of(const Statement& row) {
    auto key = text_column(row, 0);
    if (!key) return unexpected(key.error());
    auto value = blob_column(row, 1);
    if (!value) return unexpected(value.error());
    auto last_updated = integer_column(row, 2);
    if (!last_updated) return unexpected(last_updated.error());
    auto origin = text_column(row, 3);
    if (!origin) return unexpected(origin.error());
    return CrdtRecord{std::move(*key), std::move(*value), *last_updated, std::move(*origin)};
}

struct StoredVersion {
    std::int64_t last_updated;
    std::string origin_node;
};

// The stored timestamp and origin of `key`; nullopt when absent or unreadable.
std::optional<StoredVersion> stored_version(sqlite3* db, const std::string& key) {
    auto statement =
        Statement::prepare(db, "SELECT last_updated, origin_node FROM crdt_state WHERE key = ?1");
    // Prepare, bind, step and type errors all end as nullopt, which crdt_merge takes for a new
    // key. A row with an unreadable timestamp or origin is therefore replaced by the next
    // acceptable record instead of blocking its key.
    if (!statement || !statement->bind(1, key)) return std::nullopt;
    auto row = statement->step();
    if (!row || !*row) return std::nullopt;
    auto last_updated = integer_column(*statement, 0);
    auto origin = text_column(*statement, 1);
    if (!last_updated || !origin) return std::nullopt;
    return StoredVersion{*last_updated, std::move(*origin)};
}

// Origins are compared as unsigned bytes; on a common prefix the longer one is greater.
bool origin_greater(const std::string& incoming, const std::string& stored) {
    // Plain char may be signed, which would sort bytes from 0x80 up below ASCII and let nodes on
    // different platforms pick different winners.
    auto as_unsigned = [](char a, char b) {
        return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
    };
    // Asks whether stored sorts before incoming, hence the swapped arguments. The comparison is
    // strict, so equal origins give false.
    return std::lexicographical_compare(stored.begin(), stored.end(), incoming.begin(),
                                        incoming.end(), as_unsigned);
}

}  // namespace

std::int64_t unix_now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Result<bool, SqliteError> crdt_merge(core::VeskDB& db, const CrdtRecord& record, std::int64_t now) {
    // 128 bits: peers choose the timestamps, and int64 sums and differences would wrap.
    const i128 incoming = record.last_updated;
    // The limit itself still passes: with now = 1000, a timestamp of 1600 goes on and 1601 is
    // refused with a skew of 601. This comes before the look-up, so it applies to new keys as
    // well. A refusal is a normal false, not an error.
    if (incoming > i128{now} + crdt_future_limit_secs) {
        logger.warn("CRDT: Rejecting future-dated record key='{}' ts={} (now={}, skew={}s)",
                    record.key, record.last_updated, now, core::to_string(incoming - now));
        return false;
    }

    if (auto stored = stored_version(db.connection(), record.key)) {
        const i128 difference = incoming - i128{stored->last_updated};
        // Beyond the window time alone decides. With 1000 stored, 699 loses whatever its origin,
        // and 1301 skips both returns and wins.
        if (difference < -crdt_window_secs) return false;
        // From 300 seconds older to 300 newer the greater origin wins. With 1000 stored from "b",
        // a record of 900 from "c" is written and moves the stored timestamp back to 900, while
        // 1200 from "a" is dropped. An equal origin loses, so merging the same record twice writes
        // nothing the second time.
        if (difference <= crdt_window_secs &&
            !origin_greater(record.origin_node, stored->origin_node)) {
            return false;
        }
    }

    // The upsert carries no condition of its own because the checks above have already decided; on
    // a conflict it overwrites value, timestamp and origin together, so they always come from the
    // same record.
    auto written =
        core::execute(db.connection(),
                      "INSERT INTO crdt_state (key, value, last_updated, origin_node) "
                      "VALUES (?1, ?2, ?3, ?4) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                      "last_updated = excluded.last_updated, "
                      "origin_node = excluded.origin_node",
                      record.key, ByteView(record.value), record.last_updated, record.origin_node);
    if (!written) return unexpected(written.error());
    return true;
}

CrdtBatchOutcome crdt_merge_batch(core::VeskDB& db, const std::vector<CrdtRecord>& records,
                                  std::int64_t now) {
    CrdtBatchOutcome out;
    out.written.assign(records.size(), false);
    // Wipes the flags set so far, since a lost transaction also undoes records that had merged. It
    // works on out by reference but returns a copy of it.
    auto fail_all = [&out, &records](SqliteError error) {
        out.written.assign(records.size(), false);
        out.failed = records.size();
        out.first_error = std::move(error);
        return out;
    };
    if (records.empty()) return out;
    // Immediate mode takes the write lock at the start, so the look-ups and writes that follow run
    // under one lock. Later records see earlier ones: two for the same key are compared with each
    // other, not both with the old row.
    auto transaction =
        core::Transaction::begin(db.connection(), core::Transaction::Mode::Immediate);
    if (!transaction) return fail_all(transaction.error());
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto merged = crdt_merge(db, records[i], now);
        if (merged) {
            // False here means the record lost or was refused as future-dated; it does not count
            // towards failed.
            out.written[i] = *merged;
            continue;
        }
        // Some errors roll the whole transaction back: what it wrote before is gone too.
        if (sqlite3_get_autocommit(db.connection()) != 0) return fail_all(merged.error());
        // The post-increment sees 0 only at the first failure, so later errors are counted without
        // replacing the first.
        if (out.failed++ == 0) out.first_error = merged.error();
    }
    if (auto committed = transaction->commit(); !committed) return fail_all(committed.error());
    return out;
}

Result<std::vector<CrdtRecord>, SqliteError> crdt_all(core::VeskDB& db) {
    auto statement = Statement::prepare(
        db.connection(), "SELECT key, value, last_updated, origin_node FROM crdt_state");
    if (!statement) return unexpected(statement.error());
    std::vector<CrdtRecord> records;
    for (;;) {
        auto row = statement->step();
        if (!row) return unexpected(row.error());
        if (!*row) break;
        auto record = record_of(*statement);
        if (!record) return unexpected(record.error());
        records.push_back(std::move(*record));
    }
    return records;
}

Result<std::optional<CrdtRecord>, SqliteError> crdt_get(core::VeskDB& db, const std::string& key) {
    auto statement = Statement::prepare(
        db.connection(),
        "SELECT key, value, last_updated, origin_node FROM crdt_state WHERE key = ?1");
    if (!statement) return unexpected(statement.error());
    if (auto bound = statement->bind(1, key); !bound) return unexpected(bound.error());
    auto row = statement->step();
    if (!row) return unexpected(row.error());
    // No row is a success holding nullopt, distinct from the error returned when the step fails.
    if (!*row) return std::optional<CrdtRecord>{};
    auto record = record_of(*statement);
    if (!record) return unexpected(record.error());
    return std::optional<CrdtRecord>{std::move(*record)};
}

Result<std::vector<CrdtDigestRow>, SqliteError> crdt_digest_rows(core::VeskDB& db) {
    // The rowid is selected only to name a bad row in the log, since its key may be the unreadable
    // part.
    auto statement =
        Statement::prepare(db.connection(), "SELECT rowid, key, last_updated FROM crdt_state");
    if (!statement) return unexpected(statement.error());
    std::vector<CrdtDigestRow> rows;
    std::size_t skipped = 0;
    std::optional<SqliteError> first_error;
    for (;;) {
        auto row = statement->step();
        if (!row) return unexpected(row.error());
        if (!*row) break;
        auto key = text_column(*statement, 1);
        auto last_updated = integer_column(*statement, 2);
        if (!key || !last_updated) {
            // Only the first bad row gets a line of its own, which keeps a damaged table from
            // flooding the log.
            if (!first_error) {
                first_error = !key ? key.error() : last_updated.error();
                logger.warn("CRDT: Skipping unreadable row {} of crdt_state: {}",
                            statement->column_int64(0), first_error->message());
            }
            ++skipped;
            continue;
        }
        rows.push_back({std::move(*key), *last_updated});
    }
    // A single bad row has been reported in full above; with three, the log holds the first one's
    // line and this total of 3.
    if (skipped > 1) logger.warn("CRDT: Skipped {} unreadable rows of crdt_state", skipped);
    return rows;
}

}  // namespace vesk::network
