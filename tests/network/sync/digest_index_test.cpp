#include "network/sync/digest_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "mesh/zmp.h"
#include "network/sync/gossip.h"
#include "network/sync/sync_fakes.h"

namespace vesk::network {
namespace {

using testing::bytes_of;
using testing::TempStore;

struct IndexFixture {
    TempStore store;
    StateDigestIndex index;

    void load() {
        auto db = store.lock();
        ASSERT_TRUE(index.load(*db));
    }
};

// The kept hashes are the filter's own: a filter from the index equals one built item by item,
// also for probes beyond the kept ones.
TEST(StateDigestIndex, FilterEqualsOneBuiltFromTheItems) {
    IndexFixture f;
    f.store.put({"temp", bytes_of("21"), 1'700'000'000, "x"});
    f.store.put({"neg", bytes_of(""), -5, "y"});
    f.load();
    for (std::uint32_t probes : {1u, StateDigestIndex::kept_probes, 9u}) {
        SCOPED_TRACE(probes);
        mesh::SimpleBloom expected(37, probes);
        expected.insert("temp:1700000000");
        expected.insert("neg:-5");
        EXPECT_EQ(f.index.filter(37, probes), expected);
    }
}

TEST(StateDigestIndex, FollowsTheRowsWrittenAfterItsLoad) {
    IndexFixture f;
    f.store.put({"a", bytes_of("1"), 100, "x"});
    f.index.record_written("early", 5);  // before the load: the load reads the table
    f.load();
    f.store.put({"b", bytes_of("2"), 200, "x"});  // written behind the index's back
    f.index.record_written("a", 150);
    f.index.record_written("c", 300);
    EXPECT_EQ(f.index.size(), 2u);
    const auto bloom = f.index.filter(64, 5);
    EXPECT_TRUE(bloom.contains("a:150"));
    EXPECT_FALSE(bloom.contains("a:100"));  // the key's earlier item is gone
    EXPECT_TRUE(bloom.contains("c:300"));
    EXPECT_FALSE(bloom.contains("early:5"));

    {
        auto db = f.store.lock();
        ASSERT_TRUE(core::exec_batch(db.connection(), "DROP TABLE crdt_state"));
        EXPECT_TRUE(f.index.load(*db));  // loaded once: the table is not read again
        StateDigestIndex fresh;
        EXPECT_FALSE(fresh.load(*db));
    }
}

TEST(StateDigestIndex, VisitsLackingItemsAfterTheCursorRoundToItUntilTold) {
    IndexFixture f;
    f.load();
    for (const char* key : {"a", "b", "c", "d", "e"}) f.index.record_written(key, 1);
    mesh::SimpleBloom holds_b_and_d(64, 5);
    holds_b_and_d.insert("b:1");
    holds_b_and_d.insert("d:1");
    struct Case {
        std::string_view name;
        std::optional<std::string> start_after;
        std::size_t offset;
        std::size_t visits;  // visit returns false after this many
        std::vector<std::string> visited;
    };
    const Case cases[] = {
        {"after c, round to it", "c", 0, 9, {"e", "a", "c"}},
        {"after the last key", "e", 0, 9, {"a", "c", "e"}},
        {"after a key no longer held", "bb", 0, 9, {"c", "e", "a"}},
        {"stops when told", "a", 0, 1, {"c"}},
        {"no cursor: from the offset's key", std::nullopt, 6, 9, {"c", "e", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> visited;
        const auto walk = f.index.for_each_missing(holds_b_and_d, c.start_after, c.offset, 5,
                                                   [&](const std::string& key) {
                                                       visited.push_back(key);
                                                       return visited.size() < c.visits;
                                                   });
        EXPECT_EQ(walk.lacking, visited.size());
        EXPECT_EQ(visited, c.visited);
    }
}

// A peer's probe count buys it no more tests per item than the bound: the probes beyond it
// are not hashed, and fewer probes only let more items look held.
TEST(StateDigestIndex, TestsNoMoreProbesPerItemThanTheBound) {
    IndexFixture f;
    f.load();
    for (int i = 0; i < 50; ++i) f.index.record_written("k" + std::to_string(i), 1);
    mesh::SimpleBloom everything(8, 64);
    everything.bits.assign(8, 0xFF);  // every item looks held: each costs all tested probes
    for (std::uint32_t bound : {1u, 4u, 9u, 64u}) {
        SCOPED_TRACE(bound);
        const auto walk = f.index.for_each_missing(everything, std::nullopt, 0, bound,
                                                   [](const std::string&) { return true; });
        EXPECT_EQ(walk.lacking, 0u);
        EXPECT_EQ(walk.probes, 50u * bound);
    }
}

// Against a part filter only the items of that part are asked about: one the peer holds
// outside it is not taken for lacking, and the filter over a part holds exactly its items.
TEST(StateDigestIndex, WalksAndFiltersOnlyThePartAFilterHolds) {
    IndexFixture f;
    f.load();
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) {
        keys.push_back("k" + std::to_string(i));
        f.index.record_written(keys.back(), 1);
    }
    const DigestPart part{3, 8};
    auto in_part = [&part](const std::string& key) {
        return digest_part_of(mesh::SimpleBloom::probe_hash(digest_item(key, 1), 0), part.count) ==
               part.index;
    };
    const std::size_t expected = std::count_if(keys.begin(), keys.end(), in_part);
    EXPECT_EQ(f.index.part_size(part), expected);
    EXPECT_GT(expected, 10u);

    mesh::SimpleBloom nothing_held(252, 5);
    mark_digest_part(nothing_held, part);
    std::vector<std::string> visited;
    f.index.for_each_missing(
        nothing_held, std::nullopt, 0, 5,
        [&visited](const std::string& key) {
            visited.push_back(key);
            return true;
        },
        digest_part(nothing_held));
    EXPECT_EQ(visited.size(), expected);
    EXPECT_TRUE(std::all_of(visited.begin(), visited.end(), in_part));

    const auto bloom = f.index.filter(252, 7, part);
    EXPECT_EQ(digest_part(bloom), part);
    for (const auto& key : keys) {
        if (!in_part(key)) continue;
        EXPECT_TRUE(bloom.contains(digest_item(key, 1))) << key;
    }
}

}  // namespace
}  // namespace vesk::network
