#include "network/sync/gossip.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "core/runtime.h"
#include "mesh/zmp.h"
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
    run_task(gossip_for(f.transport, f.store.handle(), 1ms, 1, 5000ms));

    auto digest = f.digest();
    EXPECT_EQ(digest.origin, own_identity);
    EXPECT_EQ(digest.bloom.bits.size(), 252u);
    EXPECT_EQ(digest.bloom.probe_count, 64u);  // 2,016 bits for two records: as many as allowed
    EXPECT_TRUE(digest.bloom.contains("temp:1700000000"));
    EXPECT_TRUE(digest.bloom.contains("neg:-5"));
    EXPECT_FALSE(digest.bloom.contains("temp:1700000001"));
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "DePIN Gossip active. Broadcaster will broadcast Bloom Filter digest every 5 "
                  "minutes.",
                  "Gossiped ZMPDigest (Bloom Filter) to the Reticulum mesh.",
              }));
}

TEST(Gossip, EmptyTableStillAnnouncesAnAllZeroFilter) {
    GossipFixture f;
    run_task(gossip_for(f.transport, f.store.handle(), 1ms, 1, 5000ms));
    auto digest = f.digest();
    EXPECT_EQ(digest.bloom, mesh::SimpleBloom(252, 64));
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
        EXPECT_EQ(f.transport->announces()[0].data.size(), 317u);
        auto digest = f.digest();
        EXPECT_EQ(digest.bloom.probe_count, gossip_probe_count(252 * 8, records));
        for (std::size_t i = 0; i < records; ++i) {
            ASSERT_TRUE(
                digest.bloom.contains(digest_item("key" + std::to_string(i), 1'700'000'000)));
        }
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
