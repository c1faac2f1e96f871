#include "network/sync/gossip.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <chrono>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "mesh/zmp.h"
#include "network/sync/digest_index.h"
#include "network/sync/sync_fakes.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::bytes_of;
using testing::FakeTransport;
using testing::LogCapture;
using testing::run_task;
using testing::TempStore;

const std::string own_identity(32, 'b');

// Runs the gossip task with `interval` until `announces` announces were made (or `limit`).
asio::awaitable<void> gossip_for(std::shared_ptr<FakeTransport> transport, core::VeskDBHandle store,
                                 std::chrono::steady_clock::duration interval,
                                 std::size_t announces, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    co_await (
        gossip_broadcaster_task("vesk.node.state", "hash", std::move(store), transport, interval) ||
        transport->wait_for_announces(announces, limit));
}

struct GossipFixture {
    TempStore store;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(own_identity);
    GossipFixture() { (void)run_task(transport->register_destination("vesk.node.state")); }

    mesh::SyncDigestPayload digest(std::size_t index = 0) const {
        auto sent = transport->announces().at(index);
        EXPECT_EQ(sent.to, "vesk.node.state");
        auto env = mesh::Envelope::from_bytes(sent.data).value();
        EXPECT_EQ(env.version, 1);
        EXPECT_EQ(env.message_type, mesh::MessageType::SyncDigest);
        return mesh::SyncDigestPayload::from_bytes(env.payload).value();
    }
};

TEST(Gossip, AnnouncesAFilterOverEveryRecordsKeyAndTimestamp) {
    GossipFixture f;
    f.store.put({"temp", bytes_of("21"), 1'700'000'000, "x"});
    f.store.put({"neg", bytes_of(""), -5, "y"});
    LogCapture logs;
    run_task(gossip_for(f.transport, f.store.handle(), 1ms, 2, 5000ms));

    auto digest = f.digest();
    EXPECT_EQ(digest.origin, own_identity);
    // Two records: the smallest filter, less up to a quarter for the turn, with all the probes
    // receivers accept.
    EXPECT_LE(digest.bloom.bits.size(), gossip_filter_min_bytes);
    EXPECT_GT(digest.bloom.bits.size(), gossip_filter_min_bytes * 3 / 4);
    EXPECT_EQ(digest.bloom.probe_count, 64u);
    EXPECT_TRUE(digest.bloom.contains("temp:1700000000"));
    EXPECT_TRUE(digest.bloom.contains("neg:-5"));
    EXPECT_FALSE(digest.bloom.contains("temp:1700000001"));
    // The next turn's filter has another size, so its false positives are others.
    EXPECT_NE(f.digest(1).bloom.bits.size(), digest.bloom.bits.size());
    EXPECT_TRUE(f.digest(1).bloom.contains("temp:1700000000"));
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "DePIN Gossip active. Broadcaster will broadcast Bloom Filter digest every 5 "
                  "minutes.",
                  "Gossiped ZMPDigest (Bloom Filter) to the Reticulum mesh.",
                  "Gossiped ZMPDigest (Bloom Filter) to the Reticulum mesh.",
              }));
}

TEST(Gossip, EmptyTableStillAnnouncesAnAllZeroFilter) {
    GossipFixture f;
    run_task(gossip_for(f.transport, f.store.handle(), 1ms, 1, 5000ms));
    auto digest = f.digest();
    EXPECT_FALSE(digest.bloom.bits.empty());
    EXPECT_EQ(digest.bloom, mesh::SimpleBloom(digest.bloom.bits.size(), 64));
}

// A digest must fit the app data of an announce even after a hub has passed it on, or it
// never leaves the node (or never crosses the hub).
TEST(Gossip, DigestFitsOneRelayedAnnounceWhateverTheTableSize) {
    for (std::size_t records : {0, 1, 100, 1000}) {
        SCOPED_TRACE(records);
        GossipFixture f;
        for (std::size_t i = 0; i < records; ++i) {
            f.store.put({"key" + std::to_string(i), bytes_of("v"), 1'700'000'000, "x"});
        }
        run_task(gossip_for(f.transport, f.store.handle(), 1ms, 1, 5000ms));
        ASSERT_EQ(f.transport->announces().size(), 1u);
        EXPECT_LE(f.transport->announces()[0].data.size(), 317u);
        auto digest = f.digest();
        // Past one filter's capacity it holds one part, which it names.
        const DigestPart part = digest_part(digest.bloom);
        EXPECT_EQ(part.count, gossip_part_count(records));
        std::size_t in_part = 0;
        for (std::size_t i = 0; i < records; ++i) {
            const auto item = digest_item("key" + std::to_string(i), 1'700'000'000);
            if (digest_part_of(mesh::SimpleBloom::probe_hash(item, 0), part.count) != part.index)
                continue;
            ++in_part;
            ASSERT_TRUE(digest.bloom.contains(item));
        }
        const std::size_t items = part.whole() ? records : in_part + 2;  // and the markers
        EXPECT_EQ(digest.bloom.probe_count,
                  gossip_probe_count(digest.bloom.bits.size() * 8, items));
    }
}

// An index over `records` items "k<i>:1", loaded from an empty store.
struct LoadedIndex {
    TempStore store;
    StateDigestIndex index;
    explicit LoadedIndex(std::size_t records) {
        {
            auto db = store.lock();
            EXPECT_TRUE(index.load(*db));
        }
        for (std::size_t i = 0; i < records; ++i) index.record_written(fmt::format("k{}", i), 1);
    }
};

// Whether the holder of `item` would take it for lacking from `bloom`, as the answer does: an
// item outside the part the filter holds is not asked about.
bool told_apart(const mesh::SimpleBloom& bloom, const DigestPart& part, const std::string& item) {
    if (digest_part_of(mesh::SimpleBloom::probe_hash(item, 0), part.count) != part.index)
        return false;
    return !bloom.contains(item);
}

// A record the peer lacks but that its filter claims (a false positive) must not stay hidden
// for good, however large the table: every lacking record is told apart within a round or
// two of part turns (one per part), and a record the peer holds is never taken for lacking.
TEST(GossipSchedule, EveryLackingRecordIsToldApartInSomeTurn) {
    struct Case {
        std::size_t held;
        std::uint64_t turns;
    };
    for (const auto& c : {Case{200, 64}, Case{2'000, 64}, Case{6'000, 192}, Case{10'000, 192}}) {
        SCOPED_TRACE(c.held);
        LoadedIndex f(c.held);
        std::vector<std::string> lacking;
        for (int i = 0; i < 300; ++i) lacking.push_back(digest_item(fmt::format("m{}", i), 1));
        std::set<std::string> told;
        std::size_t held_told_apart = 0;
        GossipSchedule schedule(12345);
        for (std::uint64_t turn = 0; turn < c.turns; ++turn) {
            const auto bloom = schedule.next(f.index);
            ASSERT_LE(gossip_digest_overhead + bloom.bits.size(), gossip_announce_app_data_limit);
            const DigestPart part = digest_part(bloom);
            for (const auto& item : lacking) {
                if (told_apart(bloom, part, item)) told.insert(item);
            }
            for (std::size_t i = 0; i < c.held; i += 7)
                held_told_apart += told_apart(bloom, part, digest_item(fmt::format("k{}", i), 1));
        }
        EXPECT_EQ(told.size(), lacking.size());
        EXPECT_EQ(held_told_apart, 0u);
    }
}

// Past one filter's capacity the items are held in parts, one per turn, in turn: over one
// round every item is in exactly one filter, each filter says which part it holds, and its
// false-positive rate stays low.
TEST(GossipSchedule, PartFiltersHoldEveryItemOncePerRoundAtALowFalsePositiveRate) {
    struct Case {
        std::size_t records;
        std::uint32_t parts;
    };
    for (const auto& c : {Case{150, 1}, Case{1'000, 8}, Case{10'000, 64}}) {
        SCOPED_TRACE(c.records);
        LoadedIndex f(c.records);
        ASSERT_EQ(gossip_part_count(c.records), c.parts);
        GossipSchedule schedule(c.parts * 3);  // the first turn of a round
        std::vector<int> held_in(c.records, 0);
        std::size_t outside_claimed = 0;
        std::size_t outside_tested = 0;
        for (std::uint32_t turn = 0; turn < c.parts; ++turn) {
            const auto bloom = schedule.next(f.index);
            const DigestPart part = digest_part(bloom);
            EXPECT_EQ(part, schedule.last_part());
            EXPECT_EQ(part.count, c.parts);
            EXPECT_EQ(part.index, turn);
            for (std::size_t i = 0; i < c.records; ++i) {
                const auto item = digest_item(fmt::format("k{}", i), 1);
                const bool in_part = digest_part_of(mesh::SimpleBloom::probe_hash(item, 0),
                                                    part.count) == part.index;
                if (in_part) {
                    ++held_in[i];
                    EXPECT_TRUE(bloom.contains(item));
                }
            }
            for (int i = 0; i < 1000; ++i) {
                const auto item = digest_item(fmt::format("m{}", i), 1);
                if (digest_part_of(mesh::SimpleBloom::probe_hash(item, 0), part.count) !=
                    part.index)
                    continue;
                ++outside_tested;
                outside_claimed += bloom.contains(item);
            }
        }
        EXPECT_EQ(std::count(held_in.begin(), held_in.end(), 1), static_cast<long>(c.records));
        EXPECT_LT(outside_claimed * 50, outside_tested);  // under 2 %
    }
}

// A receiver trusts a part only where the filter's markers name exactly one; any other filter
// (one without markers, a saturated one, one claiming two parts) is tested whole, as any
// filter of a peer that sends no parts.
TEST(DigestPart, IsReadOnlyFromUnambiguousMarkers) {
    auto with = [](std::vector<DigestPart> parts, std::uint8_t fill = 0) {
        mesh::SimpleBloom bloom(252, 7);
        bloom.bits.assign(252, fill);
        for (const auto& part : parts) mark_digest_part(bloom, part);
        return bloom;
    };
    mesh::SimpleBloom plain(252, 7);
    for (int i = 0; i < 150; ++i) plain.insert(digest_item(fmt::format("k{}", i), 1));
    struct Case {
        std::string_view name;
        mesh::SimpleBloom bloom;
        DigestPart read;
    };
    const Case cases[] = {
        {"part 5 of 64", with({{5, 64}}), {5, 64}},
        {"part 0 of 2", with({{0, 2}}), {0, 2}},
        {"the last part of the most", with({{1023, 1024}}), {1023, 1024}},
        {"no markers", plain, {}},
        {"saturated", with({}, 0xFF), {}},
        {"two parts of one count", with({{1, 8}, {2, 8}}), {}},
        {"two counts", with({{1, 8}, {1, 16}}), {}},
        {"empty", mesh::SimpleBloom(0, 7), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digest_part(c.bloom), c.read);
    }
}

TEST(GossipProbeCount, FollowsBitsPerRecordTimesLnTwoWithinTheDecodersLimit) {
    struct Case {
        std::size_t bits;
        std::size_t records;
        std::uint32_t probes;
    };
    const Case cases[] = {
        {2016, 0, 64},   {2016, 1, 64},   {2016, 30, 47},    {2016, 50, 28},
        {2016, 100, 14}, {2016, 1000, 1}, {2016, 10'000, 1}, {96'000, 13'300, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records);
        EXPECT_EQ(gossip_probe_count(c.bits, c.records), c.probes);
    }
}

TEST(Gossip, FailedAnnounceLogsAndTheNextTurnComes) {
    GossipFixture f;
    f.transport->fail_next(FakeTransport::Call::Announce,
                           mesh::TransportError::other("announce too large"));
    LogCapture logs;
    run_task(gossip_for(f.transport, f.store.handle(), 1ms, 2, 5000ms));
    ASSERT_GE(f.transport->announces().size(), 2u);
    EXPECT_EQ(logs.lines().at(1),
              "WARN vesk_node::network::reticulum: Failed to broadcast ZMPDigest: Transport "
              "error: announce too large");
}

TEST(Gossip, NothingGoesOutBeforeTheFirstInterval) {
    GossipFixture f;
    run_task(gossip_for(f.transport, f.store.handle(), 10min, 1, 30ms));
    EXPECT_TRUE(f.transport->announces().empty());
}

// Only an outside tool can write a row whose key is a blob; it is left out with a line and
// the gossip goes on over the others.
TEST(Gossip, AnUnreadableRowIsLeftOutAndTheGossipGoesOn) {
    GossipFixture f;
    f.store.put({"temp", bytes_of("21"), 1'700'000'000, "x"});
    {
        auto db = f.store.lock();
        ASSERT_TRUE(core::exec_batch(db.connection(),
                                     "INSERT INTO crdt_state VALUES (x'6b6579', x'00', 1, 'z')"));
    }
    LogCapture logs;
    run_task(gossip_for(f.transport, f.store.handle(), 1ms, 1, 5000ms));
    ASSERT_EQ(f.transport->announces().size(), 1u);
    EXPECT_TRUE(f.digest().bloom.contains("temp:1700000000"));
    EXPECT_TRUE(logs.contains("CRDT: Skipping unreadable row 2 of crdt_state"));
}

TEST(Gossip, StoreErrorSkipsTheTurnSilently) {
    GossipFixture f;
    {
        auto db = f.store.lock();
        ASSERT_TRUE(core::exec_batch(db.connection(), "DROP TABLE crdt_state"));
    }
    LogCapture logs;
    run_task(gossip_for(f.transport, f.store.handle(), 1ms, 1, 30ms));
    EXPECT_TRUE(f.transport->announces().empty());
    EXPECT_EQ(logs.messages().size(), 1u);  // the start line only
}

}  // namespace
}  // namespace vesk::network
