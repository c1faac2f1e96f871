/*
 * Runs the limiter through tables of timed calls, on a fake clock that the test moves by hand, so
 * nothing sleeps. A row gives a moment after the start, whether a line may pass then and, if so,
 * how many lines were refused before it. The rows of a case share one limiter, so their order
 * matters.
 */
#include "core/rate_limited_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk::core {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitedLog, LetsABurstPerIntervalThroughAndCountsTheRest) {
    struct Step {
        std::chrono::milliseconds at;
        bool allowed;
        std::uint64_t held_back;  // checked when allowed
    };
    struct Case {
        std::string_view name;
        // Lines allowed in one interval. With 3, those at 0, 1 and 2 ms pass, those at 3 and 4 ms
        // are refused, and the one at 1003 ms reports 2.
        std::uint64_t burst;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"one line per interval",
         1,
         {
             {0ms, true, 0},      // the first line always passes
             {1ms, false, 0},     //
             {500ms, false, 0},   //
             {999ms, false, 0},   //
             {1000ms, true, 3},   // the next interval reports what the last one held back
             {1001ms, false, 0},  //
             {5000ms, true, 1},   // a quiet spell passes the next line at once
             {6000ms, true, 0},   //
         }},
        {"a burst per interval",
         3,
         {
             {0ms, true, 0},
             {1ms, true, 0},
             {2ms, true, 0},
             {3ms, false, 0},
             {4ms, false, 0},
             {1003ms, true, 2},
             {1004ms, true, 0},
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto now = RateLimitedLog::Clock::time_point{} + 1h;
        const auto start = now;
        // The limiter's clock reads `now` by reference, so each assignment in the loop moves its
        // time.
        RateLimitedLog limit(1s, c.burst, [&now] { return now; });
        for (const auto& step : c.steps) {
            now = start + step.at;
            SCOPED_TRACE(step.at.count());
            EXPECT_EQ(limit.allow(), step.allowed);
            if (step.allowed) {
                EXPECT_EQ(limit.held_back(), step.held_back);
            }
        }
    }
}

}  // namespace
}  // namespace vesk::core
