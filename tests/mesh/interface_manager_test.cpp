/*
 * Tests how the interface manager tracks the state of network interfaces: the growing reconnect
 * delay, the display texts, and which status changes are logged. Most manager tests go through
 * run_reports, which registers entries, applies status reports one after another and returns the
 * final state of one name. What happened on the way is read from a LogCapture, which therefore has
 * to exist before the run starts. The messages contain the display texts and the delays that the
 * first tests check on their own.
 */
#include "mesh/interface_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/run_task.h"

namespace vesk::mesh {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;
using testing::run_task;

// The delay is 2 to the power of the attempts, in seconds: 6 attempts give 64, and 7 would give
// 128, which is cut to 120.
TEST(ReconnectDelay, DoublesFromOneSecondAndCapsAtTwoMinutes) {
    const std::vector<std::int64_t> expected{1, 2, 4, 8, 16, 32, 64, 120, 120};
    for (std::uint32_t attempts = 0; attempts < expected.size(); ++attempts) {
        SCOPED_TRACE(attempts);
        EXPECT_EQ(reconnect_delay(attempts).count(), expected[attempts]);
    }
    // Counts far beyond the width of an integer must reach the cap too; a plain shift by 1000
    // places would be undefined.
    EXPECT_EQ(reconnect_delay(1000).count(), 120);
    EXPECT_EQ(reconnect_delay(UINT32_MAX).count(), 120);
    ManagedInterface entry;
    entry.reconnect_attempts = 3;
    EXPECT_EQ(entry.reconnect_delay(), std::chrono::seconds(8));
}

TEST(InterfaceEnums, FormatAsTheirDisplayTexts) {
    EXPECT_EQ(fmt::format("{}", InterfaceType::WifiHalow), "Wi-Fi HaLow");
    EXPECT_EQ(fmt::format("{}", InterfaceType::KissTnc), "KISS TNC");
    EXPECT_EQ(fmt::format("{}", InterfaceType::SerialRepeater), "Serial Repeater");
    EXPECT_EQ(fmt::format("{}", InterfaceStatus::Reconnecting), "RECONNECTING");
    EXPECT_EQ(fmt::format("{}", InterfaceStatus::Initializing), "INITIALIZING");
}

// Entries start as ACTIVE, so a first report of DOWN is a real change and a first report of ACTIVE
// is none.
ManagedInterface entry(std::string name, InterfaceType type, std::uint8_t cost) {
    ManagedInterface e;
    e.name = std::move(name);
    e.status = InterfaceStatus::Active;
    e.interface_type = type;
    e.cost = cost;
    return e;
}

struct Report {
    std::string name;
    InterfaceStatus status;
};

// Registers the entries, then applies the reports in order; returns the final state of `probe`.
asio::awaitable<std::optional<ManagedInterface>> run_reports(std::vector<ManagedInterface> entries,
                                                             std::vector<Report> reports,
                                                             std::string probe) {
    // The manager ends with this coroutine, so the state is handed back by value. Awaiting the
    // calls one at a time fixes the order of the log lines.
    InterfaceManager manager;
    for (auto& e : entries) co_await manager.register_interface(std::move(e));
    for (auto& r : reports) co_await manager.set_status(std::move(r.name), r.status);
    auto found = co_await manager.find(std::move(probe));
    co_return found;
}

TEST(InterfaceManager, LogsRegistrationWithTypeCostAndStatus) {
    LogCapture log;
    run_task(run_reports({entry("WiFiMesh", InterfaceType::Wifi, 10)}, {}, "WiFiMesh"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO vesk_node::network::interface_manager: InterfaceManager: "
                               "Registering WiFiMesh (Wi-Fi, cost=10, status=ACTIVE)"}));
}

TEST(InterfaceManager, LogsOnlyTheTransitionsThatMatter) {
    const std::string name = "/dev/ttyUSB1";
    struct Case {
        std::string_view what;
        std::vector<InterfaceStatus> reports;
        std::vector<std::string> messages;  // after the registration line
        std::uint32_t attempts;
    };
    using S = InterfaceStatus;
    // The count goes up before the delay is worked out, so the first RECONNECTING shows 2 s, not 1
    // s. Three in a row reach attempt 3 and 8 s; ACTIVE sets the count back to 0, and the next one
    // is attempt 1 again. DOWN is logged when it follows ACTIVE, but stays silent after
    // INITIALIZING or another DOWN.
    const Case cases[] = {
        {"down once, then silence", {S::Down, S::Down}, {name + " → DOWN"}, 0},
        {"backoff doubles and ACTIVE resets it",
         {S::Reconnecting, S::Reconnecting, S::Reconnecting, S::Active, S::Reconnecting},
         {name + " → RECONNECTING (attempt 1, backoff 2s)",
          name + " → RECONNECTING (attempt 2, backoff 4s)",
          name + " → RECONNECTING (attempt 3, backoff 8s)", name + " → ACTIVE (recovered)",
          name + " → RECONNECTING (attempt 1, backoff 2s)"},
         1},
        {"active while active is silent", {S::Active, S::Active}, {}, 0},
        {"degraded and initializing are silent", {S::Degraded, S::Initializing, S::Down}, {}, 0},
        {"down after recovery",
         {S::Degraded, S::Active, S::Down},
         {name + " → ACTIVE (recovered)", name + " → DOWN"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        std::vector<Report> reports;
        for (auto s : c.reports) reports.push_back({name, s});
        auto final_state =
            run_task(run_reports({entry(name, InterfaceType::SerialRepeater, 15)}, reports, name));
        auto messages = log.messages();
        // Erasing from an empty vector is undefined, so the registration line must be known to
        // exist before it is removed.
        ASSERT_FALSE(messages.empty());
        messages.erase(messages.begin());
        std::vector<std::string> expected;
        for (const auto& m : c.messages) expected.push_back("InterfaceManager: " + m);
        EXPECT_EQ(messages, expected);
        ASSERT_TRUE(final_state);
        EXPECT_EQ(final_state->reconnect_attempts, c.attempts);
        // A silent report still changes the stored status.
        EXPECT_EQ(final_state->status, c.reports.back());
    }
}

TEST(InterfaceManager, ActiveOnActiveStampsTimeWithoutALine) {
    LogCapture log;
    const auto before =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    auto state = run_task(run_reports({entry("ble-1", InterfaceType::Ble, 20)},
                                      {{"ble-1", InterfaceStatus::Active}}, "ble-1"));
    ASSERT_TRUE(state);
    // Both times are whole seconds, so a report within the same second gives equal values, which
    // the comparison has to accept.
    EXPECT_GE(state->last_active, before);
    EXPECT_EQ(log.messages().size(), 1u);  // the registration only
}

TEST(InterfaceManager, UnknownNamesAreIgnoredAndRegistrationReplaces) {
    LogCapture log;
    auto replaced = entry("ble-1", InterfaceType::Ble, 20);
    replaced.reconnect_attempts = 0;
    auto state = run_task(run_reports(
        {entry("ble-1", InterfaceType::Ble, 20), replaced},
        {{"ble-1", InterfaceStatus::Reconnecting}, {"nobody", InterfaceStatus::Down}}, "nobody"));
    // A report for an unknown name does not create an entry either.
    EXPECT_FALSE(state);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 3u);  // two registrations, one RECONNECTING, nothing for "nobody"
    EXPECT_EQ(messages[2], "InterfaceManager: ble-1 → RECONNECTING (attempt 1, backoff 2s)");
}

}  // namespace
}  // namespace vesk::mesh
