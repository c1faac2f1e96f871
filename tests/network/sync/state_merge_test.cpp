/*
 * Checks crdt_merge and the two readers, crdt_all and crdt_digest_rows, on a temporary store with
 * a real crdt_state table. A merge first refuses records dated too far ahead of the given time,
 * then compares the record with the stored row of the same key by timestamp and origin. Its result
 * has three outcomes: true for written, false for refused, and an error when the store failed. The
 * tests hold the store's lock while they call these functions and let it go before they use the
 * store's own helpers.
 */
#include "network/sync/state_merge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/db.h"
#include "network/sync/sync_fakes.h"
#include "support/log_capture.h"

namespace vesk::network {
namespace {

using testing::bytes_of;
using testing::LogCapture;
using testing::TempStore;

// The two ends of the range, where plain int64 subtraction or addition would overflow.
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

CrdtRecord record(std::string key, std::string value, std::int64_t ts, std::string origin) {
    return {std::move(key), bytes_of(value), ts, std::move(origin)};
}

TEST(CrdtMerge, DecidesAgainstTheStoredRowByWindowAndOrigin) {
    struct Case {
        std::string_view name;
        std::int64_t stored_ts;
        std::string stored_origin;
        std::int64_t incoming_ts;
        std::string incoming_origin;
        bool written;
    };
    // A lead of more than 300 wins and a lag of more than 300 loses, whatever the origin; from
    // -300 to 300 the greater origin wins. So 1301 against 1000 is written though "a" < "b", 1300
    // is not, 700 is written for "c", and 699 is not even for "z". Equal origins keep the stored
    // row. Byte C3 is 195 and beats "a" (97), but as a signed char it would be -61 and lose.
    const Case cases[] = {
        {"newer beyond the window", 1000, "b", 1301, "a", true},
        {"newer at the window edge, smaller origin", 1000, "b", 1300, "a", false},
        {"newer inside the window, greater origin", 1000, "b", 1300, "c", true},
        {"older at the window edge, greater origin", 1000, "b", 700, "c", true},
        {"older beyond the window", 1000, "b", 699, "z", false},
        {"same origin inside the window", 1000, "node1", 1200, "node1", false},
        {"equal timestamps, greater origin", 1000, "b", 1000, "c", true},
        {"equal timestamps, smaller origin", 1000, "b", 1000, "a", false},
        {"longer origin with the stored one as prefix", 1000, "ab", 1000, "abc", true},
        {"shorter origin that is a prefix of the stored one", 1000, "abc", 1000, "ab", false},
        {"origin bytes compare unsigned", 1000, "a", 1000, "\xC3\xA9", true},
        {"negative timestamps follow the same rules", -5000, "b", -4699, "a", true},
        // int64 differences would wrap here and land inside the window.
        {"oldest possible against newest stored", int64_max, "a", int64_min, "b", false},
        {"newest possible against oldest stored", int64_min, "b", 0, "a", true},
    };
    TempStore store;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the row left by the previous case, so the table keeps a single row. It comes
        // before the lock, which is held until the end of this turn of the loop.
        store.put(record("k", "old", c.stored_ts, c.stored_origin));
        auto db = store.lock();
        // The current time of 10000 lies after every incoming timestamp in the table, so the limit
        // on future dates plays no part.
        auto merged = crdt_merge(*db, record("k", "new", c.incoming_ts, c.incoming_origin), 10'000);
        ASSERT_TRUE(merged) << merged.error().message();
        EXPECT_EQ(*merged, c.written);
        auto stored = crdt_all(*db);
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->size(), 1u);
        // Both branches make a temporary, and binding it to a const reference keeps it alive until
        // the end of the scope.
        const auto& expected = c.written ? record("k", "new", c.incoming_ts, c.incoming_origin)
                                         : record("k", "old", c.stored_ts, c.stored_origin);
        EXPECT_EQ(stored->front(), expected);
    }
}

TEST(CrdtMerge, RefusesRecordsDatedMoreThanTenMinutesAhead) {
    LogCapture logs;
    TempStore store;
    auto db = store.lock();
    const std::int64_t now = 1'700'000'000;

    // 601 seconds ahead is one past the limit of 600. The refusal is a normal result holding
    // false, with a warning, and no row is left behind.
    auto refused = crdt_merge(*db, record("late", "v", now + 601, "a"), now);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    EXPECT_EQ(logs.lines().back(),
              "WARN vesk_node::core::db: CRDT: Rejecting future-dated record key='late' "
              "ts=1700000601 (now=1700000000, skew=601s)");
    auto rows = crdt_all(*db);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());

    // Exactly 600 ahead is still accepted.
    auto accepted = crdt_merge(*db, record("edge", "v", now + 600, "a"), now);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(*accepted);
}

TEST(CrdtMerge, FutureLimitDoesNotWrapAtTheEndOfTime) {
    TempStore store;
    auto db = store.lock();
    // now + 600 overflows int64: the limit must still let every timestamp through.
    auto merged = crdt_merge(*db, record("k", "v", int64_max, "a"), int64_max - 10);
    ASSERT_TRUE(merged);
    EXPECT_TRUE(*merged);

    LogCapture logs;
    // The distance from the lowest to the highest int64 is 2^64 - 1 = 18446744073709551615, which
    // an int64 cannot hold. The line must show it in full, not a wrapped value.
    auto refused = crdt_merge(*db, record("j", "v", int64_max, "a"), int64_min);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    EXPECT_TRUE(logs.contains("skew=18446744073709551615s"));
}

TEST(CrdtMerge, NewKeysAreWrittenWhateverTheirAgeAndOrigin) {
    TempStore store;
    auto db = store.lock();
    for (std::int64_t ts : {int64_min, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1000}}) {
        // The timestamp is part of the key, so each record meets no stored row and there is
        // nothing to compare it with. Even the lowest timestamp with an empty value and origin is
        // written.
        auto merged = crdt_merge(*db, record("k" + std::to_string(ts), "", ts, ""), 1000);
        ASSERT_TRUE(merged);
        EXPECT_TRUE(*merged) << ts;
    }
}

TEST(CrdtMerge, RowOfAnotherShapeCountsAsAbsentAndFailsTheFullReader) {
    TempStore store;
    {
        // The inner block ends the lock before store.rows() reads the table.
        auto db = store.lock();
        // SQLite keeps the text 'soon' as it is, even in a column meant for integers, so the row
        // exists but its timestamp cannot be read as a number.
        ASSERT_TRUE(core::execute(db.connection(),
                                  "INSERT INTO crdt_state VALUES ('k', x'00', 'soon', 'z')"));
        EXPECT_FALSE(crdt_all(*db));
        auto merged = crdt_merge(*db, record("k", "v", 5, "a"), 1000);
        ASSERT_TRUE(merged);
        // Origin "a" would lose to "z" if the stored row took part in the comparison. It is
        // replaced, not joined by a second row.
        EXPECT_TRUE(*merged);
    }
    EXPECT_EQ(store.rows(), std::vector<CrdtRecord>{record("k", "v", 5, "a")});
}

// Only an outside tool writes such rows; the digest rows go on without them, with a line.
TEST(CrdtReaders, DigestRowsSkipUnreadableRowsWithAWarnLine) {
    TempStore store;
    store.put(record("good", "four", 7, "x"));
    LogCapture logs;
    auto db = store.lock();
    // One row has a blob for its key and the other a text for its timestamp, so each is unreadable
    // for a different column.
    ASSERT_TRUE(core::exec_batch(db.connection(),
                                 "INSERT INTO crdt_state VALUES (x'6b6579', x'00', 1, 'z');"
                                 "INSERT INTO crdt_state VALUES ('late', x'00', 'soon', 'z');"));
    auto rows = crdt_digest_rows(*db);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).key, "good");
    // Two bad rows give one detailed line and one line with the total, not a detailed line each.
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"WARN vesk_node::core::db: CRDT: Skipping unreadable row "
                                        "2 of crdt_state: Invalid column type at index: 1",
                                        "WARN vesk_node::core::db: CRDT: Skipped 2 unreadable "
                                        "rows of crdt_state"}));
}

TEST(CrdtMerge, ReportsTheStoreErrorOfAFailedWrite) {
    TempStore store;
    auto db = store.lock();
    ASSERT_TRUE(core::exec_batch(db.connection(), "DROP TABLE crdt_state"));
    auto merged = crdt_merge(*db, record("k", "v", 5, "a"), 1000);
    // A failed write must come back as an error with the database's own message. A plain false
    // would look like a record that lost the comparison.
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(), "no such table: crdt_state");
}

TEST(CrdtReaders, ReturnEveryRowAndNothingForAnEmptyTable) {
    TempStore store;
    {
        // Scoped so that the lock is released before the two puts below.
        auto db = store.lock();
        auto empty = crdt_all(*db);
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty());
    }
    store.put(record("a", "1", -3, "x"));
    store.put(record("b", "2", 7, "y"));
    auto db = store.lock();
    auto rows = crdt_digest_rows(*db);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    // Adding up the timestamps, -3 + 7 = 4, checks both rows without relying on the order in which
    // they come back.
    std::int64_t sum = 0;
    for (const auto& row : *rows) sum += row.last_updated;
    EXPECT_EQ(sum, 4);
}

}  // namespace
}  // namespace vesk::network
