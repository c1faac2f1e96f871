/*
 * Runs the name-announcing task on a background runner against a fake transport whose online state
 * each test switches by hand. The tests follow the task through captured log lines and the
 * announces the transport records, and end it by cancelling its token. Each one sets the transport
 * offline before the task starts, so that no announce can slip out early.
 */
#include "main/korvast_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/cancellation.h"
#include "core/runtime.h"
#include "mesh/transport.h"
#include "support/background_runner.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"

namespace vesk::main {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;

TEST(KorvastName, FirstAnnounceWaitsUntilAnInterfaceIsOnline) {
    testing::LogCapture log;
    auto transport = std::make_shared<FakeTransport>();
    transport->set_online(false);
    core::CancellationToken token;
    testing::BackgroundRunner runner;
    auto task =
        runner.start(korvast_name_task(transport, "vesk.test.hub", Bytes{'h'}, true, token, 1h));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waiting for the registration line first makes the quiet 300ms below count against a task
    // that is already running.
    while (!log.contains("Korvast: Registered 'vesk.test.hub'") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(log.contains("Korvast: Registered 'vesk.test.hub'"));
    // Offline: several polls go by without an announce.
    EXPECT_FALSE(runner.run(transport->wait_for_announces(1, 300ms)));

    transport->set_online(true);
    ASSERT_TRUE(runner.run(transport->wait_for_announces(1, 5000ms)));
    EXPECT_EQ(transport->announces().at(0).data, Bytes{'h'});
    token.cancel();
    ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(log.contains("Korvast: Failed to announce"));
    EXPECT_TRUE(log.contains("Korvast announce loop shutting down ('vesk.test.hub')."));
}

TEST(KorvastName, AHubWhoseFirstClientComesLateAnnouncesAtOnceWithoutAnError) {
    testing::LogCapture log;
    auto transport = std::make_shared<FakeTransport>();
    transport->set_online(false);
    // As the real transport does: with no interface online an announce goes out nowhere.
    transport->fail_always(FakeTransport::Call::Announce,
                           mesh::TransportError::other("went out on no interface"));
    core::CancellationToken token;
    testing::BackgroundRunner runner;
    // The extra 20ms shortens the bounded wait, so the still-waiting message comes soon.
    auto task =
        runner.start(korvast_name_task(transport, "lone.one", Bytes{'h'}, true, token, 1h, 20ms));
    const std::string still_waiting =
        "Korvast: No interface online yet; 'lone.one' is announced as soon as one is";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!log.contains(still_waiting) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(log.contains(still_waiting));
    EXPECT_TRUE(transport->announces().empty());

    // The first client connects long after the bounded wait.
    transport->clear_failures(FakeTransport::Call::Announce);
    // The failures are cleared before the interface comes online; in the other order the task
    // could announce at once and hit the failure still set.
    transport->set_online(true);
    ASSERT_TRUE(runner.run(transport->wait_for_announces(1, 20s)));
    EXPECT_FALSE(transport->announces().at(0).failed);
    token.cancel();
    ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
    // Captured lines begin with their level, so this catches a warning or error from any point of
    // the run.
    for (const auto& line : log.lines()) {
        EXPECT_FALSE(line.starts_with("ERROR") || line.starts_with("WARN")) << line;
    }
}

// The cancel may land before the task's first step or during its wait for an interface; either way
// it must finish without announcing.
TEST(KorvastName, AStopWhileWaitingForAnInterfaceEndsTheTask) {
    auto transport = std::make_shared<FakeTransport>();
    transport->set_online(false);
    core::CancellationToken token;
    testing::BackgroundRunner runner;
    auto task = runner.start(korvast_name_task(transport, "vesk.test.hub", {}, true, token, 1h));
    token.cancel();
    ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(transport->announces().empty());
}

}  // namespace
}  // namespace vesk::main
