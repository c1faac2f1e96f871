#include "rns/interface.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "support/eventually.h"
#include "support/run_task.h"

namespace vesk::rns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Waited {
    bool opened = false;
    Clock::duration took{};
};

asio::awaitable<Waited> wait_on(std::shared_ptr<Latch> latch, Clock::duration bound) {
    const auto started = Clock::now();
    const bool opened = co_await latch->wait(bound);
    co_return Waited{opened, Clock::now() - started};
}

TEST(Latch, WaitEndsWhenOpenedFromAnotherThreadOrWhenTheBoundPasses) {
    // Opened while many wait on a four-thread context: no wake may be lost, or a waiter would
    // sit out its whole (long) bound.
    for (int round = 0; round < 50; ++round) {
        auto latch = std::make_shared<Latch>();
        std::thread opener([latch] { latch->open(); });
        const Waited waited = testing::run_task(wait_on(latch, 60s), 4);
        opener.join();
        EXPECT_TRUE(waited.opened);
        EXPECT_LT(waited.took, 30s);
    }
    auto open = std::make_shared<Latch>();
    open->open();
    EXPECT_TRUE(testing::run_task(wait_on(open, 0s)).opened) << "already open";

    auto closed = std::make_shared<Latch>();
    const Waited timed_out = testing::run_task(wait_on(closed, 20ms));
    EXPECT_FALSE(timed_out.opened);
    EXPECT_GE(timed_out.took, 20ms);
    EXPECT_FALSE(closed->is_open());
}

// A consumer's request to stop reading reaches the interface that is delivering, and only it.
class Recording final : public Interface {
public:
    std::string name() const override { return "Recording"; }
    std::size_t hw_mtu() const override { return 500; }
    std::uint64_t bitrate() const override { return 1; }
    bool is_online() const override { return true; }
    bool send(Bytes) override { return true; }
    void start(const asio::any_io_executor&) override {}
    void stop() override {}
    DeliveryAsks hand_in(Bytes raw) { return deliver_holding(std::move(raw)); }
};

TEST(ReadHold, GoesToTheReaderOfThePacketBeingDelivered) {
    auto interface = std::make_shared<Recording>();
    auto next_hop = std::make_shared<Recording>();
    auto room = std::make_shared<Latch>();
    InterfaceEvents events;
    events.received = [room, next_hop](Bytes raw, Interface&) {
        if (!raw.empty()) {
            note_forwarded(*next_hop);
            EXPECT_TRUE(hold_reading(ReadHold{room, {}}));
        }
    };
    interface->set_events(events);
    const auto asked = interface->hand_in(Bytes{1});
    EXPECT_EQ(asked.holds.size(), 1u);
    EXPECT_EQ(asked.forwarded_to, std::vector<const Interface*>{next_hop.get()});
    EXPECT_TRUE(interface->hand_in(Bytes{}).holds.empty()) << "a later delivery starts without";
    EXPECT_FALSE(hold_reading(ReadHold{room, {}})) << "no delivery in progress";
}

// Whether each consumer was given up, why, and whether the reader was stopped when it was.
struct GivenUp {
    std::atomic<bool> held{false};
    std::vector<bool> stopped;  // one per expired call, in order
    std::vector<GiveUp> why;
    std::mutex mutex;

    std::function<void(GiveUp)> expired() {
        return [this](GiveUp reason) {
            std::scoped_lock lock(mutex);
            stopped.push_back(held.load());
            why.push_back(reason);
        };
    }
};

asio::awaitable<void> wait_holds(ReadHolds& holds, GivenUp& given_up) {
    co_await holds.wait(given_up.held);
}

TEST(ReadHolds, AFullNextHopHoldsTheReaderOnlyWhileWhatItBringsIsForItAlone) {
    auto full = std::make_shared<Recording>();
    auto other = std::make_shared<Recording>();
    {
        // The same read brought packets for another next hop, which had room: the full one is
        // given up at once, without stopping the reader.
        GivenUp given_up;
        ReadHolds holds;
        holds.add(
            DeliveryAsks{{ReadHold{std::make_shared<Latch>(), given_up.expired(), full.get()}},
                         {full.get(), other.get()}});
        EXPECT_FALSE(holds.must_stop()) << "forwarded frames of the read go on first";
        testing::run_task(wait_holds(holds, given_up));
        EXPECT_EQ(given_up.stopped, std::vector<bool>{false});
        EXPECT_EQ(given_up.why, std::vector<GiveUp>{GiveUp::SharedUpstream});
        EXPECT_TRUE(holds.empty());
    }
    {
        // Only for the full next hop: the reader waits until it has room, and gives up nothing.
        GivenUp given_up;
        ReadHolds holds;
        auto room = std::make_shared<Latch>();
        holds.add(DeliveryAsks{{ReadHold{room, given_up.expired(), full.get()}}, {full.get()}});
        std::thread opener([&] {
            if (testing::eventually([&] { return given_up.held.load(); })) room->open();
        });
        testing::run_task(wait_holds(holds, given_up));
        opener.join();
        EXPECT_TRUE(given_up.stopped.empty());
        EXPECT_FALSE(given_up.held.load());
    }
}

TEST(ReadHolds, EachConsumerIsGivenUpOnlyForItsOwnLackOfRoom) {
    // Two consumers of this node that never make room: one pause for both, then both given up.
    GivenUp given_up;
    ReadHolds holds;
    for (int i = 0; i < 2; ++i) {
        holds.add(DeliveryAsks{{ReadHold{std::make_shared<Latch>(), given_up.expired()}}, {}});
    }
    EXPECT_TRUE(holds.must_stop());
    const auto started = Clock::now();
    testing::run_task(wait_holds(holds, given_up));
    EXPECT_EQ(given_up.stopped, (std::vector<bool>{true, true}));
    EXPECT_EQ(given_up.why, (std::vector<GiveUp>{GiveUp::NoRoom, GiveUp::NoRoom}));
    // Only a bound for a failing run: two pauses would be the fault.
    EXPECT_LT(Clock::now() - started, 2 * read_pause);

    // Right after that, a consumer that makes room within its own pause (a reader that takes a
    // block a second later) holds the reader until then and is not given up.
    auto room = std::make_shared<Latch>();
    holds.add(DeliveryAsks{{ReadHold{room, given_up.expired()}}, {}});
    std::thread opener([&] {
        if (testing::eventually([&] { return given_up.held.load(); })) {
            std::this_thread::sleep_for(1s);
            room->open();
        }
    });
    testing::run_task(wait_holds(holds, given_up));
    opener.join();
    EXPECT_TRUE(room->is_open());
    EXPECT_EQ(given_up.stopped.size(), 2u) << "given up inside another's pause";

    // One that took nothing for a pause already, while the reader was held for others, is
    // given up at once.
    const auto again = Clock::now();
    holds.add(DeliveryAsks{
        {ReadHold{std::make_shared<Latch>(), given_up.expired(), nullptr, again - read_pause}},
        {}});
    testing::run_task(wait_holds(holds, given_up));
    EXPECT_EQ(given_up.stopped.size(), 3u);
    EXPECT_LT(Clock::now() - again, read_pause / 2);

    // One with room is never given up.
    auto open = std::make_shared<Latch>();
    open->open();
    holds.add(DeliveryAsks{{ReadHold{open, given_up.expired()}}, {}});
    testing::run_task(wait_holds(holds, given_up));
    EXPECT_EQ(given_up.stopped.size(), 3u);
}

TEST(ReadHolds, AFullConsumerOfThisNodeHoldsTheReaderOnlyWhileNothingComesForOthers) {
    int full = 0;
    int other = 0;
    auto next_hop = std::make_shared<Recording>();
    auto hold_on = [](std::shared_ptr<Latch> room, GivenUp& given_up, const void* consumer,
                      bool takes_more) {
        ReadHold hold{std::move(room), given_up.expired(), nullptr, {}, consumer};
        hold.takes_more = takes_more;
        return DeliveryAsks{{std::move(hold)}, {}, {consumer}};
    };
    {
        // Full but able to take more: the reader reads on. Packets for another consumer with
        // room come meanwhile: once it can take no more, it is not waited for either.
        GivenUp given_up;
        ReadHolds holds;
        auto room = std::make_shared<Latch>();
        holds.add(hold_on(room, given_up, &full, true));
        EXPECT_FALSE(holds.must_stop()) << "the read in which it filled goes on";
        holds.add(DeliveryAsks{{}, {}, {&other}});
        holds.add(hold_on(room, given_up, &full, false));
        EXPECT_FALSE(holds.must_stop());
        EXPECT_TRUE(holds.empty());
        holds.read_done();
        holds.add(hold_on(room, given_up, &full, false));
        EXPECT_TRUE(holds.empty()) << "a later read, while it is still full";
        EXPECT_TRUE(given_up.stopped.empty());

        // Once it made room, it is full afresh: with nothing for others, the reader finishes
        // the read in which it filled, and waits for it in the next.
        room->open();
        auto again = std::make_shared<Latch>();
        holds.add(hold_on(again, given_up, &full, true));
        EXPECT_FALSE(holds.must_stop());
        holds.read_done();
        holds.add(hold_on(again, given_up, &full, true));
        EXPECT_TRUE(holds.must_stop());
        std::thread opener([&] {
            if (testing::eventually([&] { return given_up.held.load(); })) again->open();
        });
        testing::run_task(wait_holds(holds, given_up));
        opener.join();
        EXPECT_TRUE(given_up.stopped.empty());
    }
    {
        // A full next hop in a read that also brought packets for a consumer with room is given
        // up as it is beside another next hop.
        GivenUp given_up;
        ReadHolds holds;
        holds.add(
            DeliveryAsks{{ReadHold{std::make_shared<Latch>(), given_up.expired(), next_hop.get()}},
                         {next_hop.get()},
                         {&other}});
        testing::run_task(wait_holds(holds, given_up));
        EXPECT_EQ(given_up.why, std::vector<GiveUp>{GiveUp::SharedUpstream});
    }
}

// A consumer that stays above its bound but drains, as a slow reader behind a queue that one
// read overshot does, is waited for as long as it drains, and given up a pause after it stops.
TEST(ReadHolds, AConsumerThatKeepsDrainingIsNeverGivenUpAndOneThatStopsIsAfterAPause) {
    GivenUp given_up;
    ReadHolds holds;
    std::atomic<std::uint64_t> drained{0};
    std::atomic<bool> stopped_draining{false};
    ReadHold hold{std::make_shared<Latch>(), given_up.expired(), nullptr};
    hold.progress = [&] { return drained.load(); };
    holds.add(DeliveryAsks{{std::move(hold)}});
    // Something leaves its queue every half second for one and a half pauses, then nothing.
    std::thread reader([&] {
        if (!testing::eventually([&] { return given_up.held.load(); })) return;
        const auto until = Clock::now() + read_pause * 3 / 2;
        while (Clock::now() < until) {
            std::this_thread::sleep_for(500ms);
            drained.fetch_add(1);
        }
        stopped_draining.store(true);
    });
    testing::run_task(wait_holds(holds, given_up));
    const bool stopped_first = stopped_draining.load();
    reader.join();
    EXPECT_EQ(given_up.why, std::vector<GiveUp>{GiveUp::NoRoom});
    EXPECT_TRUE(stopped_first) << "given up while it still drained";
}

}  // namespace
}  // namespace vesk::rns
