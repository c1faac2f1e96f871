/*
 * Pins down how a resource offer is scored and how the table of offers replaces, ranks, expires
 * and evicts its entries. The scoring test calls resource_score directly on hand-built entries.
 * The table tests go through ClockedTable: put announces an offer at the time held in a shared
 * counter, the test moves that counter, and the next put or prune acts on the new time. Where a
 * capture starts matters, because most log checks compare whole lines or count them.
 */
#include "network/resources/resource_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/int128.h"
#include "network/resources/resource_test_support.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace vesk::network {
namespace {

using mesh::ResourceType;
using resource_testing::offer;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Sets only the fields the score cases vary; the rest keep their defaults. The arguments are
// positional integers, so two swapped ones still compile.
ResourceEntry entry(std::uint16_t cores, std::uint32_t ram_mb, std::uint32_t disk_gb,
                    std::uint64_t hint, std::uint32_t active, std::uint32_t max,
                    std::uint64_t price, std::uint32_t link_cost) {
    ResourceEntry e;
    e.capabilities.cpu_cores = cores;
    e.capabilities.ram_total_mb = ram_mb;
    e.capabilities.disk_available_gb = disk_gb;
    e.score_hint = hint;
    e.active_leases = active;
    e.max_leases = max;
    e.price_per_hour = price;
    e.link_cost = link_cost;
    return e;
}

// A table on a clock the test sets.
struct ClockedTable {
    // Declared before table because members are initialised in declaration order and the table's
    // clocks copy this pointer. Starting at 1,000,000 lets a test step back 3600 s without going
    // below zero.
    std::shared_ptr<std::atomic<std::uint64_t>> now =
        std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
    ResourceTable table;

    // Both clocks read the same counter, so one step of now ages the entries and also moves the
    // log limiter on.
    explicit ClockedTable(std::size_t max_entries = ResourceTable::default_max_entries)
        : table(
              [now = now] { return now->load(); }, max_entries,
              [now = now] {
                  return core::RateLimitedLog::Clock::time_point(std::chrono::seconds(now->load()));
              }) {}

    void put(const mesh::ResourceAnnouncePayload& announce) {
        // The 50 and true come back as link_cost and link_flag on the stored entry; the 50 adds 50
        // / 4 = 12 to each score.
        testing::run_task(table.update_from_announce(announce, 50, true));
    }
    void prune() { testing::run_task(table.prune_stale()); }
    // Searches Compute entries only. 0 means the id was not found, which cannot be told from an
    // offer priced at 0.
    std::uint64_t table_price(const std::string& id) {
        for (const auto& e : testing::run_task(table.find_by_type(ResourceType::Compute))) {
            if (e.resource_id == id) return e.price_per_hour;
        }
        return 0;
    }
    std::size_t size() { return testing::run_task(table.len()); }
    std::vector<std::string> ids(ResourceType type) {
        std::vector<std::string> out;
        for (const auto& e : testing::run_task(table.find_by_type(type))) {
            out.push_back(e.resource_id);
        }
        return out;
    }
};

// The expected sums follow 20000 / capacity + 200 / hint + 100 * active / max + 35 % of the price
// + link cost / 4. Each term is truncated on its own, a capacity or hint of 0 counts as 1, and a
// max of 0 gives no load. In the worked example 50 * 35 / 100 = 17 and 50 / 4 = 12, so the score
// is 8 + 200 + 0 + 17 + 12 = 237.
TEST(ResourceScore, SumsCapacityHintLoadPriceAndLinkTerms) {
    struct Case {
        std::string_view name;
        ResourceEntry entry;
        std::uint64_t expected;
    };
    // Each case isolates one term where it can: capacity g = 20000 gives 1; hint 1000, no
    // leases, price 0 and link cost 0 give 0; so the base is 1.
    const Case cases[] = {
        {"the worked example", entry(8, 16000, 100, 0, 0, 4, 50, 50), 8 + 200 + 0 + 17 + 12},
        {"no capacity", entry(0, 0, 0, 1000, 0, 0, 0, 0), 20000},
        {"capacity 1", entry(0, 0, 1, 1000, 0, 0, 0, 0), 20000},
        {"capacity 20000", entry(200, 0, 0, 1000, 0, 0, 0, 0), 1},
        {"capacity above 20000", entry(200, 0, 1, 1000, 0, 0, 0, 0), 0},
        {"hint 0", entry(200, 0, 0, 0, 0, 0, 0, 0), 1 + 200},
        {"hint 1", entry(200, 0, 0, 1, 0, 0, 0, 0), 1 + 200},
        {"hint 5", entry(200, 0, 0, 5, 0, 0, 0, 0), 1 + 40},
        {"hint 200", entry(200, 0, 0, 200, 0, 0, 0, 0), 1 + 1},
        {"hint 201", entry(200, 0, 0, 201, 0, 0, 0, 0), 1 + 0},
        {"hint 5000", entry(200, 0, 0, 5000, 0, 0, 0, 0), 1 + 0},
        {"no lease slots ignore active ones", entry(200, 0, 0, 1000, 9, 0, 0, 0), 1},
        {"overbooked load is not capped", entry(200, 0, 0, 1000, 6, 4, 0, 0), 1 + 150},
        {"price term truncates", entry(200, 0, 0, 1000, 0, 0, 99, 0), 1 + 34},
        {"link term", entry(200, 0, 0, 1000, 0, 0, 0, 50), 1 + 12},
        // 35 % of the price taken modulo 2^64 would rank the dearest offer near the top.
        {"huge price is exact, not wrapped", entry(200, 0, 0, 1000, 0, 0, u64_max, 0),
         1 + static_cast<std::uint64_t>(static_cast<core::u128>(u64_max) * 35 / 100)},
        {"every term at its largest", entry(0, 0, 0, 1, 0xFFFFFFFF, 1, u64_max, 0xFFFFFFFF),
         20000 + 200 + 0xFFFFFFFFull * 100 +
             static_cast<std::uint64_t>(static_cast<core::u128>(u64_max) * 35 / 100) +
             0xFFFFFFFF / 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resource_score(c.entry), c.expected);
    }
}

TEST(ResourceTable, KeepsOneEntryPerIdAndLogsEveryAnnouncement) {
    ClockedTable t;
    testing::LogCapture logs(core::LogLevel::Info);
    t.put(offer("node-a/compute"));
    *t.now += 30;
    auto again = offer("node-a/compute", ResourceType::Compute, 90);
    again.capabilities.cpu_cores = 16;
    t.put(again);
    t.put(offer("node-a/compute-2"));  // same provider and type, another id

    EXPECT_EQ(t.size(), 2u);
    auto computes = testing::run_task(t.table.find_by_type(ResourceType::Compute));
    ASSERT_EQ(computes.size(), 2u);
    // Picked by id, not position, so this test does not depend on the ranking.
    const auto& replaced = computes[0].resource_id == "node-a/compute" ? computes[0] : computes[1];
    EXPECT_EQ(replaced.capabilities.cpu_cores, 16);
    EXPECT_EQ(replaced.price_per_hour, 90u);
    EXPECT_EQ(replaced.last_seen, 1'000'030u);
    EXPECT_EQ(replaced.link_cost, 50u);
    EXPECT_TRUE(replaced.link_flag);

    // With 16 cores the capacity term falls from 8 to 6, while the price of 90 lifts its term from
    // 17 to 31, so 237 becomes 249.
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "INFO vesk_node::network::resource_client: Resource discovered: node-a/compute "
                  "(Compute, 8 cores, 16000MB RAM, 50 $QUON/hr, score: 237)",
                  "INFO vesk_node::network::resource_client: Resource discovered: node-a/compute "
                  "(Compute, 16 cores, 16000MB RAM, 90 $QUON/hr, score: 249)",
                  "INFO vesk_node::network::resource_client: Resource discovered: "
                  "node-a/compute-2 (Compute, 8 cores, 16000MB RAM, 50 $QUON/hr, score: 237)",
              }));
}

// Every provider announces again and again: a burst of lines passes, then a count of the rest;
// the table itself takes every announce.
TEST(ResourceTable, LogsABurstOfAnnouncesThenACountOfTheOnesHeldBack) {
    ClockedTable t;
    testing::LogCapture logs(core::LogLevel::Info);
    // Eight announces at one instant: five lines pass and three are held back, yet the stored
    // price of 8 shows that the last one still reached the table.
    for (std::uint64_t price = 1; price <= 8; ++price) {
        t.put(offer("node-a/compute", ResourceType::Compute, price));
    }
    EXPECT_EQ(t.table_price("node-a/compute"), 8u);
    EXPECT_EQ(logs.lines().size(), 5u);
    *t.now += 10;
    // Ten seconds on, the ninth announce brings out the count of 3 and then its own line, so 5 + 2
    // = 7.
    t.put(offer("node-a/compute", ResourceType::Compute, 9));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[5],
              "INFO vesk_node::network::resource_client: Resource Client: 3 resource announce "
              "line(s) held back");
    EXPECT_NE(lines[6].find("Resource discovered: node-a/compute"), std::string::npos);
}

TEST(ResourceTable, RanksLowestScoreFirstWithinAType) {
    ClockedTable t;
    t.put(offer("dear", ResourceType::GPU, 1000));   // score 570
    t.put(offer("cheap", ResourceType::GPU, 0));     // score 220
    t.put(offer("middle", ResourceType::GPU, 200));  // score 290
    // Scores 220 like "cheap", so it would show up in the GPU list if types were mixed.
    t.put(offer("other type", ResourceType::Storage, 0));
    EXPECT_EQ(t.ids(ResourceType::GPU), (std::vector<std::string>{"cheap", "middle", "dear"}));
    EXPECT_TRUE(t.ids(ResourceType::Docker).empty());
}

TEST(ResourceTable, PruneDropsEntriesSilentForTheTimeout) {
    struct Case {
        std::string_view name;
        std::int64_t heard_ago;  // seconds before the sweep; negative: after it
        bool kept;
    };
    const Case cases[] = {
        {"just heard", 0, true},
        {"599 s ago", 599, true},
        {"600 s ago", 600, false},
        {"an hour ago", 3600, false},
        {"ahead of the clock (set back)", -5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockedTable t;
        const auto sweep = t.now->load();
        // Signed arithmetic lets a negative heard_ago put the announcement after the sweep: -5
        // gives 1,000,005, while 3600 gives 996,400.
        t.now->store(static_cast<std::uint64_t>(static_cast<std::int64_t>(sweep) - c.heard_ago));
        t.put(offer("offer-1"));
        // Back to the sweep time before prune, so the entry's age is exactly heard_ago; an age of
        // 600 already counts as expired.
        t.now->store(sweep);
        // Starts after put, which keeps the discovery line out, so a kept entry must leave no
        // lines at all.
        testing::LogCapture logs(core::LogLevel::Info);
        t.prune();
        EXPECT_EQ(t.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_TRUE(logs.lines().empty());
        } else {
            EXPECT_EQ(logs.lines(),
                      std::vector<std::string>{"INFO vesk_node::network::resource_client: Resource "
                                               "Client: Provider offer-1 expired"});
        }
    }
}

TEST(ResourceTable, FullTableDropsExpiredEntriesThenTheStalest) {
    // Room for three, so the fourth id forces an eviction. Only 30 s have passed by then, too few
    // for an entry to expire.
    ClockedTable t(3);
    t.put(offer("a"));
    *t.now += 10;
    t.put(offer("b"));
    *t.now += 10;
    t.put(offer("c"));
    *t.now += 10;
    // Also moves b's last announcement from 10 s to 30 s after the start, which is why b outlives
    // c below.
    t.put(offer("b"));  // a known id never evicts
    EXPECT_EQ(t.size(), 3u);

    t.put(offer("d"));  // a was heard longest ago
    auto ids = t.ids(ResourceType::Compute);
    // These offers differ only in id and score the same, so the ids are sorted instead of relying
    // on how ties are ordered.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "d"}));

    // Once some entries have expired, they make the room and nothing live is dropped.
    *t.now += 595;  // c (heard 605 s ago) has expired, b and d have not
    testing::LogCapture logs(core::LogLevel::Info);
    // No prune is called here: the put itself clears out c, while b and d, both 595 s old, stay.
    t.put(offer("e"));
    ids = t.ids(ResourceType::Compute);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "e"}));
    EXPECT_TRUE(logs.contains("Resource Client: Provider c expired"));
}

}  // namespace
}  // namespace vesk::network
