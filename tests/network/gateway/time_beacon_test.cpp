/*
 * Tests a periodic time announcement from its eight-byte payload up to its timing, logging and
 * failure handling. The beacon coroutine runs against a FakeTransport that records registrations
 * and announces and can be told to fail chosen calls, while LogCapture collects the messages.
 * Since the beacon keeps ticking once registered, most runs race it against wait_for_announces,
 * and the assertions then read what the fake and the log hold.
 */
#include "network/gateway/time_beacon.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mesh/transport.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeTransport;
using testing::LogCapture;
using testing::run_task;

TEST(TimeBeaconData, IsTheLowTimeBitsAndTheIdsFirstFourBytes) {
    struct Case {
        std::string name;
        std::string node_id;
        std::uint64_t time;
        Bytes expected;
    };
    // The time is stored lowest byte first: 1,700,000,000 is 0x6553F100, giving 00 F1 53 65. Ids
    // shorter than four characters are padded with zero bytes.
    const Case cases[] = {
        {"example", "a1b2c3d4", 1'700'000'000, {0x00, 0xF1, 0x53, 0x65, 'a', '1', 'b', '2'}},
        {"short id", "ab", 1, {1, 0, 0, 0, 'a', 'b', 0, 0}},
        {"empty id", "", 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"time past 2^32 keeps its low bits",
         "ffff",
         (std::uint64_t{1} << 32) + 0x01020304,
         {0x04, 0x03, 0x02, 0x01, 'f', 'f', 'f', 'f'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_announce_data(c.node_id, c.time), c.expected);
    }
}

std::uint32_t time_of(const Bytes& data) {
    // Reverses the little-endian layout and needs at least four bytes. The top byte is cast before
    // shifting because a value of 0x80 or more would otherwise reach the sign bit of an int.
    return data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

std::uint32_t unix_now() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Runs the beacon until `announces` announces were recorded.
asio::awaitable<void> beacon_until(std::shared_ptr<FakeTransport> transport,
                                   std::chrono::steady_clock::duration period,
                                   std::size_t announces) {
    using namespace asio::experimental::awaitable_operators;
    // Whichever side finishes first cancels the other, which is how the endless beacon gets
    // stopped. The outcome is dropped, so callers must check the number of announces themselves.
    co_await (start_time_beacon(transport, period) ||
              transport->wait_for_announces(announces, 5000ms));
}

TEST(TimeBeacon, AnnouncesOnceAtOnceThenOncePerPeriod) {
    auto transport = std::make_shared<FakeTransport>("c0ffee" + std::string(26, '0'));
    LogCapture logs;
    const auto before = unix_now();
    // The initial announce does not wait for the period (an hour here).
    run_task(beacon_until(transport, 1h, 1));
    auto sent = transport->announces();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(transport->registrations().size(), 1u);
    EXPECT_EQ(transport->registrations()[0].key, "vesk.korvast.time");
    EXPECT_EQ(sent[0].to, "vesk.korvast.time");
    // Guards the fixed offsets used below: time_of reads bytes 0 to 3, and the id prefix starts at
    // byte 4.
    ASSERT_EQ(sent[0].data.size(), 8u);
    EXPECT_GE(time_of(sent[0].data), before);
    EXPECT_LE(time_of(sent[0].data), unix_now());
    EXPECT_EQ(Bytes(sent[0].data.begin() + 4, sent[0].data.end()), (Bytes{'c', '0', 'f', 'f'}));
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "[Time Beacon] Starting (every 3600s via Reticulum announce)");
    // rfind with position 0 tests for a prefix, leaving out the epoch, which differs from run to
    // run.
    EXPECT_EQ(messages[1].rfind("[Time Beacon] Initial announce sent (epoch=", 0), 0u);

    // No second copy at once: the next comes one period after the first, then each period.
    auto ticking = std::make_shared<FakeTransport>();
    LogCapture ticks;
    const auto started = std::chrono::steady_clock::now();
    run_task(beacon_until(ticking, 150ms, 3));
    // Three announces span two periods, at about 0, 150 and 300 ms. Only a lower bound is checked,
    // as a slow machine can stretch the run.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(ticking->announces().size(), 3u);
    // One start line, one initial announce and two periodic ones, so index 2 is the first periodic
    // message.
    ASSERT_EQ(ticks.messages().size(), 4u);
    EXPECT_EQ(ticks.messages()[2].rfind("[Time Beacon] Announce broadcast (epoch=", 0), 0u);
}

TEST(TimeBeacon, EachAnnounceWaitsForItsTurnOfThePacer) {
    auto transport = std::make_shared<FakeTransport>();
    auto pacer = std::make_shared<core::Pacer>(200ms);
    const auto started = std::chrono::steady_clock::now();
    // Another announcer of the node took the turn just before.
    run_task(pacer->turn());
    using namespace asio::experimental::awaitable_operators;
    // The 1 ms period is negligible, so the pacer sets the rhythm. With its first turn taken near
    // 0 ms, the three announces fall at about 200, 400 and 600 ms, hence the 600 ms bound below.
    run_task(start_time_beacon(transport, 1ms, mesh::first_announce_wait, pacer) ||
             transport->wait_for_announces(3, 5000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
    EXPECT_EQ(transport->announces().size(), 3u);
}

TEST(TimeBeacon, FailedAnnouncesAreLoggedAndTheNextTickTriesAgain) {
    auto transport = std::make_shared<FakeTransport>();
    transport->fail_nth(FakeTransport::Call::Announce, 1, mesh::TransportError::timeout());
    transport->fail_nth(FakeTransport::Call::Announce, 2, mesh::TransportError::no_route("x"));
    LogCapture logs;
    run_task(beacon_until(transport, 1ms, 3));
    const auto messages = logs.messages();
    // A lower bound, because with a 1 ms period further ticks may be logged before the beacon is
    // cancelled. The first failure uses the initial wording, the second the periodic one.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[1], "[Time Beacon] Failed to send initial announce: Transport timeout");
    EXPECT_EQ(messages[2], "[Time Beacon] Failed to broadcast: No route to x");
    EXPECT_EQ(messages[3].rfind("[Time Beacon] Announce broadcast (epoch=", 0), 0u);
}

TEST(TimeBeacon, AFailedRegistrationDisablesTheBeacon) {
    auto transport = std::make_shared<FakeTransport>();
    transport->fail_next(FakeTransport::Call::RegisterDestination,
                         mesh::TransportError::other("no identity"));
    LogCapture logs;
    // No wait is raced against the beacon here, so the run ends only if the failed registration
    // makes the coroutine finish.
    run_task(start_time_beacon(transport, 1ms));  // returns by itself
    EXPECT_TRUE(transport->announces().empty());
    // The whole list is compared, so nothing may be logged after the beacon is disabled. The 1 ms
    // period shows as 0s because the message gives whole seconds.
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "[Time Beacon] Starting (every 0s via Reticulum announce)",
                  "[Time Beacon] Failed to register destination: Transport error: no identity "
                  "— disabled",
              }));
}

}  // namespace
}  // namespace vesk::network
