#include "core/pacer.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <vector>

#include "core/runtime.h"
#include "support/run_task.h"

namespace vesk::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> take_turn(Pacer& pacer, std::vector<Clock::time_point>& at) {
    co_await pacer.turn();
    at.push_back(Clock::now());
}

asio::awaitable<void> three_at_once(Pacer& pacer, std::vector<Clock::time_point>& at) {
    co_await (take_turn(pacer, at) && take_turn(pacer, at) && take_turn(pacer, at));
}

TEST(Pacer, TurnsAskedAtOnceComeAtLeastTheGapApart) {
    // Measured from before the first ask: the k-th turn cannot come before k gaps passed,
    // however late a loaded machine runs each task.
    Pacer pacer(100ms);
    std::vector<Clock::time_point> at;
    const auto asked = Clock::now();
    testing::run_task(three_at_once(pacer, at));
    ASSERT_EQ(at.size(), 3u);
    EXPECT_GE(at[1] - asked, 100ms);
    EXPECT_GE(at[2] - asked, 200ms);

    // The next caller keeps the gap from the last turn too.
    testing::run_task(take_turn(pacer, at));
    ASSERT_EQ(at.size(), 4u);
    EXPECT_GE(at[3] - asked, 300ms);
}

asio::awaitable<void> open_later(Pacer& pacer, std::vector<Clock::time_point>& opened) {
    co_await sleep_for(50ms);
    opened.push_back(Clock::now());
    pacer.open_with_turn();
}

TEST(Pacer, AHeldPacerGivesTurnsOnlyAfterTheOpeningTurn) {
    Pacer pacer(100ms, true);
    std::vector<Clock::time_point> at;
    std::vector<Clock::time_point> opened;
    testing::run_task(three_at_once(pacer, at) && open_later(pacer, opened));
    ASSERT_EQ(at.size(), 3u);
    ASSERT_EQ(opened.size(), 1u);
    // The opening was the first turn: the first caller comes a gap after it.
    EXPECT_GE(at[0] - opened[0], 100ms);
    EXPECT_GE(at[2] - opened[0], 300ms);
}

}  // namespace
}  // namespace vesk::core
