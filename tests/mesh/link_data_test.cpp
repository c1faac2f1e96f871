#include "mesh/link_data.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace vesk::mesh {
namespace {

// One block of n bytes costs this much of a channel's bound.
std::size_t cost(std::size_t n) { return n + LinkChannel::block_overhead; }

TEST(LinkChannel, FullChannelAsksForRoomUntilTheReaderMakesRoomForOneBlock) {
    LinkChannel channel(4 * cost(10));
    EXPECT_FALSE(channel.room()) << "room while below the bound";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(channel.offer(Bytes(10, 1)), LinkChannel::Offer::Queued);
    EXPECT_EQ(channel.offer(Bytes(10, 2)), LinkChannel::Offer::Full);
    EXPECT_EQ(channel.offer(Bytes(10, 2)), LinkChannel::Offer::Full) << "over the bound";
    auto room = channel.room();
    ASSERT_TRUE(room);
    EXPECT_EQ(channel.room(), room) << "one wait for every reader that asks";
    EXPECT_TRUE(channel.try_receive());
    EXPECT_FALSE(room->is_open()) << "still at the bound";
    // A steady slow reader: the interface reads on as soon as one block fits, not at half.
    EXPECT_TRUE(channel.try_receive());
    EXPECT_TRUE(room->is_open());
    EXPECT_FALSE(channel.room());

    // A closed channel wakes whoever waits for room, and keeps what it holds readable.
    (void)channel.offer(Bytes(10, 3));
    auto again = channel.room();
    ASSERT_TRUE(again);
    channel.close();
    EXPECT_TRUE(again->is_open());
    EXPECT_EQ(channel.offer(Bytes(1, 4)), LinkChannel::Offer::Closed);
    int left = 0;
    while (channel.try_receive()) ++left;
    EXPECT_EQ(left, 4);
}

// An interface whose send counters the test moves.
class Counted final : public rns::Interface {
public:
    explicit Counted(bool counts) : counts_(counts) {}
    std::string name() const override { return "Counted"; }
    std::size_t hw_mtu() const override { return 500; }
    std::uint64_t bitrate() const override { return 1; }
    bool is_online() const override { return true; }
    bool send(Bytes) override { return true; }
    void start(const boost::asio::any_io_executor&) override {}
    void stop() override {}
    std::optional<rns::SendCounters> send_counters() const override {
        if (!counts_) return std::nullopt;
        return counters;
    }
    rns::SendCounters counters;

private:
    const bool counts_;
};

TEST(LinkDeliveries, CountWhatLeftTheQueueAndNothingALostConnectionThrewAway) {
    LinkDeliveries deliveries;
    auto via = std::make_shared<Counted>(true);
    EXPECT_FALSE(deliveries.bytes_sent("l"));
    EXPECT_FALSE(deliveries.last("l"));

    via->counters.queued = 110;  // framed: a little more than the data
    deliveries.queued("l", via, 100);
    via->counters.queued = 230;
    deliveries.queued("l", via, 100);
    EXPECT_EQ(deliveries.bytes_sent("l"), 0u) << "both still queued";
    auto progress = deliveries.last("l");
    ASSERT_TRUE(progress);
    EXPECT_FALSE(progress->left);

    EXPECT_EQ(deliveries.bytes_delivered("l"), 0u);
    via->counters.left = 150;
    via->counters.delivered = 100;
    EXPECT_EQ(deliveries.bytes_sent("l"), 100u) << "the first left, the second did not yet";
    EXPECT_EQ(deliveries.bytes_delivered("l"), 0u) << "the first is still in the socket";
    via->counters.delivered = 120;
    EXPECT_EQ(deliveries.bytes_delivered("l"), 100u);
    via->counters.left = 230;
    EXPECT_EQ(deliveries.bytes_sent("l"), 200u);
    EXPECT_EQ(deliveries.bytes_delivered("l"), 100u);
    progress = deliveries.last("l");
    EXPECT_TRUE(progress->left);
    EXPECT_FALSE(progress->delivered) << "still in the socket's send queue";
    via->counters.delivered = 230;
    EXPECT_TRUE(deliveries.last("l")->delivered);
    EXPECT_EQ(deliveries.bytes_delivered("l"), 200u);

    // Queued, then the connection was lost: never counted, and the waiter learns it.
    via->counters.queued = 400;
    deliveries.queued("l", via, 150);
    via->counters.left = 400;
    via->counters.resets = 1;
    EXPECT_EQ(deliveries.bytes_sent("l"), 200u);
    EXPECT_EQ(deliveries.bytes_delivered("l"), 200u);
    EXPECT_TRUE(deliveries.last("l")->lost);

    // An interface that hands each packet on at once counts it at once.
    auto direct = std::make_shared<Counted>(false);
    deliveries.queued("m", direct, 42);
    EXPECT_EQ(deliveries.bytes_sent("m"), 42u);
    EXPECT_EQ(deliveries.bytes_delivered("m"), 42u);
    EXPECT_TRUE(deliveries.last("m")->delivered);

    deliveries.forget("l");
    EXPECT_FALSE(deliveries.bytes_sent("l"));
}

}  // namespace
}  // namespace vesk::mesh
