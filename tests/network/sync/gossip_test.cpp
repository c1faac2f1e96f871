#include "network/sync/gossip.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <chrono>

#include <memory>
#include <set>
#include <string>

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
        EXPECT_EQ(digest.bloom.probe_count,
                  gossip_probe_count(digest.bloom.bits.size() * 8, records));
        for (std::size_t i = 0; i < records; ++i) {
            ASSERT_TRUE(
                digest.bloom.contains(digest_item("key" + std::to_string(i), 1'700'000'000)));
        }
    }
}

// An index over `records` items "k<i>:1", loaded from an empty store.
struct LoadedIndex {
    TempStore store;
    StateDigestIndex index;
    explicit LoadedIndex(std::size_t records, std::size_t value_size = 19) {
        {
            auto db = store.lock();
            EXPECT_TRUE(index.load(*db));
        }
        for (std::size_t i = 0; i < records; ++i)
            index.record_written(fmt::format("k{}", i), 1, value_size);
    }
};

// A record the peer lacks but that its filter claims (a false positive) must not stay hidden
// for good: in a filter of another size its bits are others, and a table too large for any
// size is held in part, a part that changes each turn. Every lacking record is told apart
// within a few rounds of turns, however full the filter, even with part turns backed off.
TEST(GossipSchedule, EveryLackingRecordIsToldApartInSomeTurn) {
    struct Case {
        std::size_t held;
        std::uint64_t turns;
    };
    for (const auto& c : {Case{200, 64}, Case{2'000, 64}, Case{6'000, 600}}) {
        SCOPED_TRACE(c.held);
        LoadedIndex f(c.held);
        std::vector<std::string> lacking;
        for (int i = 0; i < 300; ++i) lacking.push_back(digest_item(fmt::format("m{}", i), 1));
        std::set<std::string> told_apart;
        std::size_t hidden_in_first_turn = 0;
        GossipSchedule schedule(12345);
        for (std::uint64_t turn = 0; turn < c.turns; ++turn) {
            const auto bloom = schedule.next(f.index);
            ASSERT_LE(gossip_digest_overhead + bloom.bits.size(), gossip_announce_app_data_limit);
            for (const auto& item : lacking) {
                if (!bloom.contains(item)) {
                    told_apart.insert(item);
                } else if (turn == 0) {
                    ++hidden_in_first_turn;
                }
            }
        }
        EXPECT_GT(hidden_in_first_turn, 0u);  // the filter is full enough to hide some
        EXPECT_EQ(told_apart.size(), lacking.size());
    }
}

// A part turn draws an answer of records the node holds; while they bring nothing new the
// part turns come further apart, up to one in four turns, and once one brings a record,
// every turn again.
TEST(GossipSchedule, PartTurnsBackOffWhileTheyBringNothing) {
    LoadedIndex f(10'000);
    GossipSchedule schedule(7);
    auto part_turns = [&](std::size_t turns, bool bring) {
        std::string pattern;
        for (std::size_t turn = 0; turn < turns; ++turn) {
            (void)schedule.next(f.index);
            pattern += schedule.last_was_part() ? 'P' : '.';
            if (bring && schedule.last_was_part())
                f.index.record_written(fmt::format("new{}", turn), 1, 19);
        }
        return pattern;
    };
    EXPECT_EQ(part_turns(12, false), "P.P...P...P.");
    EXPECT_EQ(part_turns(8, true), "..PPPPPP");
    EXPECT_EQ(part_turns(8, false), "P.P...P.");
    // Below two items per bit a filter over every item tells lacking records apart.
    LoadedIndex small(1'000);
    GossipSchedule other(7);
    for (int turn = 0; turn < 8; ++turn) {
        const auto bloom = other.next(small.index);
        EXPECT_FALSE(other.last_was_part());
        EXPECT_EQ(bloom, small.index.filter(bloom.bits.size(), bloom.probe_count));
    }
}

// The part is sized so that the held records outside it which the peer's answer would carry
// (they look lacking) are about two answers' worth, whatever the table and record sizes.
TEST(GossipSchedule, PartTurnsLetAboutTwoAnswersOfHeldRecordsThrough) {
    struct Case {
        std::size_t records;
        std::size_t value_size;
    };
    for (const auto& c : {Case{5'000, 19}, Case{10'000, 19}, Case{10'000, 200}, Case{30'000, 0}}) {
        SCOPED_TRACE(fmt::format("{} records of {} value bytes", c.records, c.value_size));
        LoadedIndex f(c.records, c.value_size);
        GossipSchedule schedule(99);
        mesh::SimpleBloom part;
        while (part.bits.empty()) {
            auto bloom = schedule.next(f.index);
            if (schedule.last_was_part()) part = bloom;
        }
        std::size_t looking_lacking = 0;
        for (std::size_t i = 0; i < c.records; ++i) {
            if (!part.contains(digest_item(fmt::format("k{}", i), 1))) ++looking_lacking;
        }
        const std::size_t record_size = state_record_size(5, c.value_size);
        const std::size_t per_answer =
            digest_answer_packets_per_period *
            ((sync_state_packet_limit - sync_state_envelope_overhead) / record_size);
        EXPECT_GT(looking_lacking, per_answer);
        EXPECT_LT(looking_lacking, per_answer * 3);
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
