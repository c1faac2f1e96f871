#include "rns/interface.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <thread>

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
    std::vector<ReadHold> hand_in(Bytes raw) { return deliver_holding(std::move(raw)); }
};

TEST(ReadHold, GoesToTheReaderOfThePacketBeingDelivered) {
    auto interface = std::make_shared<Recording>();
    auto room = std::make_shared<Latch>();
    InterfaceEvents events;
    events.received = [room](Bytes raw, Interface&) {
        if (!raw.empty()) {
            EXPECT_TRUE(hold_reading(ReadHold{room, {}}));
        }
    };
    interface->set_events(events);
    EXPECT_EQ(interface->hand_in(Bytes{1}).size(), 1u);
    EXPECT_TRUE(interface->hand_in(Bytes{}).empty()) << "a later delivery starts without holds";
    EXPECT_FALSE(hold_reading(ReadHold{room, {}})) << "no delivery in progress";
}

}  // namespace
}  // namespace vesk::rns
