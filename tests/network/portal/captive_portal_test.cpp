#include "network/portal/captive_portal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.h"
#include "hotspot_fixture.h"
#include "network/portal/portal_server.h"
#include "support/background_runner.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "sys/process.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using portal_testing::FakePrograms;
using portal_testing::write_file;
using vesk::testing::run_task;
using Lines = std::vector<std::string>;

const std::string identity = "00112233445566778899aabbccdd3f9a";

TEST(ParseLeases, ReadsMacIpAndHostNameOfEachFullLine) {
    const auto devices = parse_leases(
        "1700000000 AA:BB:CC:DD:EE:FF 10.42.1.23 * 01:aa:bb:cc:dd:ee:ff\r\n"
        "1700000001 aa:bb:cc:dd:ee:01 10.42.1.24\n"  // three fields: skipped
        "\n"
        "1700000002\t11:22:33:44:55:66   10.42.1.25 laptop\r\n"
        "1700000003 11:22:33:44:55:66 10.42.1.26 laptop *");
    EXPECT_EQ(devices, (std::vector<DeviceInfo>{
                           {"aa:bb:cc:dd:ee:ff", "10.42.1.23", "", false},
                           {"11:22:33:44:55:66", "10.42.1.25", "laptop", false},
                           {"11:22:33:44:55:66", "10.42.1.26", "laptop", false},
                       }));
}

TEST(RemainingSecs, IsSignedAndNeverOverflows) {
    struct Case {
        std::uint64_t expires_at;
        std::uint64_t now;
        std::int64_t remaining;
    };
    constexpr auto max_u = std::numeric_limits<std::uint64_t>::max();
    constexpr auto min_s = std::numeric_limits<std::int64_t>::min();
    const Case cases[] = {
        {1000, 400, 600},
        {1000, 1000, 0},
        {1000, 1500, -500},
        {max_u, 1'700'000'000, -1'700'000'001},  // read as signed: long past
        {std::uint64_t{1} << 63, 1'700'000'000, min_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires_at);
        AccessPass pass;
        pass.expires_at = c.expires_at;
        EXPECT_EQ(remaining_secs(pass, c.now), c.remaining);
    }
}

// The fakes' command limit is 5 s: iptables waits for the xtables lock for half of it.
std::string w(const std::string& args) { return "-w 2 " + args; }

// A service whose programs are stand-ins and whose files live in a scratch directory.
class PortalService : public ::testing::Test {
protected:
    std::shared_ptr<CaptivePortalService> make_service(
        std::chrono::milliseconds sweep = std::chrono::milliseconds(30'000)) {
        auto options = programs_.options();
        options.pass_sweep_interval = sweep;
        leases_ = options.paths.leases;
        return std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options);
    }
    // A service whose start has run (its sweep runs on runner_); the calls so far are
    // forgotten.
    std::shared_ptr<CaptivePortalService> started_service() {
        auto service = make_service();
        auto started = runner_.run(service->start());
        EXPECT_TRUE(started) << started.error().message();
        programs_.forget_calls();
        return service;
    }

    FakePrograms programs_;
    std::string leases_;
    testing::BackgroundRunner runner_;
};

asio::awaitable<void> grant_list_and_revoke(std::shared_ptr<CaptivePortalService> service,
                                            std::vector<DeviceInfo>* before,
                                            std::vector<DeviceInfo>* after,
                                            std::vector<AccessPass>* passes) {
    auto granted = co_await service->grant_pass("AA:BB:CC:DD:EE:FF", "10.42.1.23", "", 3600);
    EXPECT_TRUE(granted);
    auto old_pass = co_await service->grant_pass("11:22:33:44:55:66", "10.42.1.25", "laptop", 0);
    EXPECT_TRUE(old_pass);
    auto before_now = co_await service->list_devices();
    *before = std::move(before_now);
    auto passes_now = co_await service->active_passes();
    *passes = std::move(passes_now);
    auto revoked = co_await service->revoke_pass("AA:BB:CC:DD:EE:FF");
    EXPECT_TRUE(revoked);
    auto after_now = co_await service->list_devices();
    *after = std::move(after_now);
}

TEST_F(PortalService, PassesMarkTheirDevicesWhileActive) {
    auto service = started_service();
    write_file(leases_,
               "1700000000 AA:BB:CC:DD:EE:FF 10.42.1.23 * 01:aa:bb:cc:dd:ee:ff\n"
               "1700000000 11:22:33:44:55:66 10.42.1.25 laptop *\n");
    // The kernel knows the device at a second address too.
    write_file(programs_.files() / "arp",
               "IP address       HW type     Flags       HW address            Mask     Device\n"
               "10.42.1.24       0x1         0x2         aa:bb:cc:dd:ee:ff     *        wlan0\n"
               "10.42.1.25       0x1         0x2         11:22:33:44:55:66     *        wlan0\n");
    testing::LogCapture logs;
    std::vector<DeviceInfo> before, after;
    std::vector<AccessPass> passes;
    run_task(grant_list_and_revoke(service, &before, &after, &passes));

    // A zero-length pass is granted in the firewall but is never active.
    EXPECT_EQ(before,
              (std::vector<DeviceInfo>{{"aa:bb:cc:dd:ee:ff", "10.42.1.23", "", true},
                                       {"11:22:33:44:55:66", "10.42.1.25", "laptop", false}}));
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].mac, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(passes[0].ip, "10.42.1.23");
    EXPECT_EQ(passes[0].expires_at, passes[0].granted_at + 3600);
    EXPECT_FALSE(after[0].has_pass);
    EXPECT_TRUE(logs.contains("Captive Portal: Granted 3600s pass to AA:BB:CC:DD:EE:FF ()"));
    EXPECT_TRUE(logs.contains("Captive Portal: Granted 0s pass to 11:22:33:44:55:66 (laptop)"));
    EXPECT_TRUE(logs.contains("Captive Portal: Revoked pass for aa:bb:cc:dd:ee:ff"));
    // The revoke ended what the kernel tracks for each of its addresses, and no other's.
    EXPECT_EQ(programs_.calls("conntrack"),
              (Lines{"-D --orig-src 10.42.1.23", "-D --orig-dst 10.42.1.23",
                     "-D --orig-src 10.42.1.24", "-D --orig-dst 10.42.1.24"}));
    // The firewall saw the lower-case MAC only.
    for (const auto& call : programs_.calls("iptables")) {
        EXPECT_EQ(call.find("AA:BB"), std::string::npos) << call;
    }
}

asio::awaitable<void> grant_twice(std::shared_ptr<CaptivePortalService> service,
                                  std::vector<AccessPass>* passes) {
    auto first = co_await service->grant_pass("aa:bb:cc:dd:ee:ff", "10.42.1.23", "a", 60);
    EXPECT_TRUE(first);
    auto second = co_await service->grant_pass("AA:bb:cc:dd:ee:ff", "10.42.1.99", "b", 7200);
    EXPECT_TRUE(second);
    auto huge = co_await service->grant_pass("aa:bb:cc:dd:ee:01", "unknown", "",
                                             std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(huge);
    auto passes_now = co_await service->active_passes();
    *passes = std::move(passes_now);
}

TEST_F(PortalService, AGrantReplacesTheEarlierPassOfTheSameMac) {
    auto service = started_service();
    std::vector<AccessPass> passes;
    run_task(grant_twice(service, &passes));
    // The absurd duration lands in the past: that pass is expired at once.
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].ip, "10.42.1.99");
    EXPECT_EQ(passes[0].hostname, "b");
    EXPECT_EQ(passes[0].expires_at - passes[0].granted_at, 7200u);
}

asio::awaitable<void> try_bad_macs(std::shared_ptr<CaptivePortalService> service, int* refused) {
    for (const std::string mac : {"aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff; reboot", ""}) {
        auto granted = co_await service->grant_pass(mac, "unknown", "", 60);
        auto revoked = co_await service->revoke_pass(mac);
        *refused += !granted + !revoked;
    }
}

TEST_F(PortalService, MalformedMacChangesNothing) {
    auto service = make_service();
    testing::LogCapture logs;
    int refused = 0;
    run_task(try_bad_macs(service, &refused));
    EXPECT_EQ(refused, 6);
    EXPECT_TRUE(programs_.all_calls().empty());
    EXPECT_TRUE(logs.lines().empty());
}

asio::awaitable<void> grant_and_fail(std::shared_ptr<CaptivePortalService> service,
                                     std::string* error, std::size_t* stored) {
    auto granted = co_await service->grant_pass("aa:bb:cc:dd:ee:ff", "unknown", "", 60);
    if (!granted) *error = granted.error().message();
    auto passes = co_await service->active_passes();
    *stored = passes.size();
}

TEST_F(PortalService, RefusedGrantStoresNoPass) {
    programs_.answer("iptables", "-C ", 1);
    programs_.answer("iptables", "-I vesk-hotspot", 1,
                     "iptables: No chain/target/match by that name.");
    auto service = started_service();
    std::string error;
    std::size_t stored = 99;
    run_task(grant_and_fail(service, &error, &stored));
    EXPECT_EQ(error, "iptables: No chain/target/match by that name.\n");
    EXPECT_EQ(stored, 0u);
}

TEST_F(PortalService, LinkInPlaceOfTheLeaseFileGivesNoDevices) {
    auto service = make_service();
    const auto real = programs_.files() / "elsewhere";
    write_file(real, "1700000000 aa:bb:cc:dd:ee:ff 10.42.1.23 phone *\n");
    fs::create_symlink(real, leases_);
    auto devices = run_task(service->list_devices());
    EXPECT_TRUE(devices.empty());
    fs::remove(leases_);
    write_file(leases_, "1700000000 aa:bb:cc:dd:ee:ff 10.42.1.23 ph\xffone *\n");  // not UTF-8
    EXPECT_TRUE(run_task(service->list_devices()).empty());
}

asio::awaitable<void> start_and_wait_for_sweep(std::shared_ptr<CaptivePortalService> service,
                                               FakePrograms* programs, bool* swept,
                                               std::vector<AccessPass>* left) {
    auto started = co_await service->start();
    EXPECT_TRUE(started);
    auto kept = co_await service->grant_pass("aa:bb:cc:dd:ee:01", "10.42.1.23", "", 3600);
    EXPECT_TRUE(kept);
    auto expiring = co_await service->grant_pass("aa:bb:cc:dd:ee:02", "10.42.1.24", "", 0);
    EXPECT_TRUE(expiring);
    auto revoked = [programs] {
        for (const auto& call : programs->calls("iptables")) {
            if (call == w("-t nat -D vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:02 -d "
                          "10.42.1.1 -p udp --dport 53 -j DNAT --to-destination 10.42.1.1:54")) {
                return true;
            }
        }
        return false;
    };
    auto swept_now = co_await portal_testing::eventually(revoked);
    *swept = std::move(swept_now);
    // The sweep holds the write lock until it has removed the pass.
    auto passes = co_await service->active_passes();
    *left = std::move(passes);
    // Dropping the last handle lets the sweep end at its next turn, and so the test.
}

TEST_F(PortalService, StartBringsUpTheHotspotAndSweepsExpiredPasses) {
    auto service = make_service(20ms);
    testing::LogCapture logs;
    bool swept = false;
    std::vector<AccessPass> left;
    run_task(start_and_wait_for_sweep(std::move(service), &programs_, &swept, &left));
    EXPECT_TRUE(swept);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].mac, "aa:bb:cc:dd:ee:01");
    const auto messages = logs.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(), "Captive Portal: Starting service (SSID: Vesk-3F9A)");
    EXPECT_TRUE(logs.contains("Captive Portal: Service fully started"));
    EXPECT_TRUE(logs.contains("Captive Portal: Pass expired for aa:bb:cc:dd:ee:02"));
    EXPECT_FALSE(logs.contains("Captive Portal: Pass expired for aa:bb:cc:dd:ee:01"));
    // The firewall holds before the access point serves anyone.
    const auto calls = programs_.all_calls();
    const auto installed =
        std::find(calls.begin(), calls.end(),
                  "iptables " + w("-t nat -C POSTROUTING -o vesk0 -j MASQUERADE"));
    const auto first_ip = std::find_if(calls.begin(), calls.end(),
                                       [](const std::string& c) { return c.rfind("ip ", 0) == 0; });
    ASSERT_NE(installed, calls.end());
    ASSERT_NE(first_ip, calls.end());
    EXPECT_LT(installed, first_ip);
    EXPECT_EQ(calls.front().rfind("iptables " + w("-C FORWARD -i wlan0 -m comment"), 0), 0u);
}

asio::awaitable<void> fail_start_then_grant(std::shared_ptr<CaptivePortalService> service,
                                            std::string* grant_error) {
    co_await run_captive_portal_start(service);
    auto granted = co_await service->grant_pass("aa:bb:cc:dd:ee:02", "unknown", "", 60);
    if (!granted) *grant_error = granted.error().message();
}

TEST_F(PortalService, FailedAccessPointLeavesTheFirewallSetUpAndGrantsRefused) {
    programs_.answer("ip", "addr flush", 2, "Cannot find device \"wlan0\"");
    auto service = make_service(10ms);
    testing::LogCapture logs;
    std::string grant_error;
    run_task(fail_start_then_grant(std::move(service), &grant_error));
    const auto lines = logs.lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "ERROR vesk_node::network::captive_portal: Captive Portal: Failed to start: "
                  "Cannot find device \"wlan0\"\\n"),
        lines.end());
    EXPECT_FALSE(logs.contains("Captive Portal: Service fully started"));
    // The earlier run's grants are emptied out of both chains; a client with a pass would
    // have no names, so no pass is granted.
    const auto calls = programs_.calls("iptables");
    EXPECT_NE(std::find(calls.begin(), calls.end(), w("-F vesk-hotspot")), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), w("-t nat -F vesk-hotspot")), calls.end());
    EXPECT_EQ(grant_error,
              "the resolver for clients with a pass is not running: the access point did not "
              "start: Cannot find device \"wlan0\"\n");
    for (const auto& call : calls) EXPECT_EQ(call.find("aa:bb:cc:dd:ee:02"), std::string::npos);
}

asio::awaitable<void> sweep_a_pass_that_will_not_close(
    std::shared_ptr<CaptivePortalService> service, FakePrograms* programs,
    std::vector<AccessPass>* while_stuck, std::vector<AccessPass>* after) {
    auto started = co_await service->start();
    EXPECT_TRUE(started);
    programs->answer("iptables", "-D vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:02", 4,
                     "iptables: Resource temporarily unavailable.");
    auto expiring = co_await service->grant_pass("aa:bb:cc:dd:ee:02", "10.42.1.24", "tv", 0);
    EXPECT_TRUE(expiring);
    // Each sweep (every 10 ms) tries again; the loops only bound a failing run.
    for (int turn = 0; turn < 20000 && while_stuck->empty(); ++turn) {
        auto listed = co_await service->listed_passes();
        if (!listed.empty() && !listed[0].close_error.empty()) *while_stuck = std::move(listed);
        if (while_stuck->empty()) co_await core::sleep_for(1ms);
    }
    fs::remove(programs->bin() / "iptables.rules");
    for (int turn = 0; turn < 20000; ++turn) {
        auto listed = co_await service->listed_passes();
        *after = std::move(listed);
        if (after->empty()) break;
        co_await core::sleep_for(1ms);
    }
}

TEST_F(PortalService, AnExpiredPassThatCannotBeClosedStaysListedWithItsError) {
    auto service = make_service(10ms);
    testing::LogCapture logs;
    std::vector<AccessPass> while_stuck, after;
    run_task(
        sweep_a_pass_that_will_not_close(std::move(service), &programs_, &while_stuck, &after));
    ASSERT_EQ(while_stuck.size(), 1u);
    EXPECT_EQ(while_stuck[0].mac, "aa:bb:cc:dd:ee:02");
    EXPECT_EQ(while_stuck[0].close_error, "iptables: Resource temporarily unavailable.\n");
    EXPECT_TRUE(
        logs.contains("Captive Portal: Could not revoke the expired pass of "
                      "aa:bb:cc:dd:ee:02: iptables: Resource temporarily unavailable."));
    EXPECT_TRUE(after.empty());  // closed by a later sweep, and gone
}

// Index of the first call equal to `line` in `calls`, or -1.
int position(const Lines& calls, const std::string& line) {
    auto at = std::find(calls.begin(), calls.end(), line);
    return at == calls.end() ? -1 : static_cast<int>(at - calls.begin());
}

// Lets the other tasks of this thread run to their next wait, then releases held commands.
asio::awaitable<void> release_after_a_turn(FakePrograms* programs) {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
    programs->release();
}

asio::awaitable<void> grant_while_the_sweep_revokes(std::shared_ptr<CaptivePortalService> service,
                                                    FakePrograms* programs,
                                                    std::vector<AccessPass>* left) {
    auto started = co_await service->start();
    EXPECT_TRUE(started);
    auto expiring = co_await service->grant_pass("aa:bb:cc:dd:ee:02", "unknown", "", 0);
    EXPECT_TRUE(expiring);
    // The sweep's first delete of the expired pass now waits for release().
    auto sweep_running = [programs] {
        return position(programs->calls("iptables"),
                        w("-D vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:02 -j ACCEPT")) >= 0;
    };
    auto held = co_await portal_testing::eventually(sweep_running);
    EXPECT_TRUE(held);
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "release", release_after_a_turn(programs));
    auto again = co_await service->grant_pass("aa:bb:cc:dd:ee:02", "unknown", "", 3600);
    EXPECT_TRUE(again);
    auto passes = co_await service->active_passes();
    *left = std::move(passes);
}

TEST_F(PortalService, AGrantDuringTheSweepOfItsMacRunsAfterTheSweep) {
    programs_.hold("iptables", "-D vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:02");
    auto service = make_service(10ms);
    std::vector<AccessPass> left;
    run_task(grant_while_the_sweep_revokes(std::move(service), &programs_, &left));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].mac, "aa:bb:cc:dd:ee:02");
    // Whatever the rules were, the grant's checks come after all of the sweep's deletes, so
    // the client with a pass is let through.
    const auto calls = programs_.calls("iptables");
    const int sweep_last =
        position(calls, w("-t nat -D vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:02 -d "
                          "10.42.1.1 -p udp --dport 53 -j DNAT --to-destination 10.42.1.1:54"));
    int last_grant_check = -1;
    for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
        if (calls[i] == w("-C vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:02 -j ACCEPT")) {
            last_grant_check = i;
        }
    }
    ASSERT_GE(sweep_last, 0);
    EXPECT_GT(last_grant_check, sweep_last);
    EXPECT_FALSE(programs_.gave_up("iptables"));
}

// A renewal that fails leaves the closing rules: a grant meanwhile would be shown and not
// hold, so it is refused until a renewal holds again; the passes it could not put back are
// shown with its error until then.
TEST_F(PortalService, GrantsAreRefusedWhileARenewalOfTheRulesFails) {
    auto options = programs_.options();
    options.rule_check_interval = 20ms;
    auto service = std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options);
    testing::LogCapture logs;
    auto started = runner_.run(service->start());
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(runner_.run(service->grant_pass("aa:bb:cc:dd:ee:01", "10.42.1.21", "", 60)));
    // The stand-ins list no rules: every check finds the jumps gone and renews them.
    programs_.answer("iptables-restore", "--noflush", 4, "iptables-restore: line 3 failed");
    ASSERT_TRUE(testing::eventually(
        [&] { return logs.contains(" failed: iptables-restore: line 3 failed"); }));
    auto refused = runner_.run(service->grant_pass("aa:bb:cc:dd:ee:02", "10.42.1.22", "", 60));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "the firewall is not set up: iptables-restore: line 3 failed\n");
    auto listed = runner_.run(service->listed_passes());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].grant_error, "iptables-restore: line 3 failed\n");
    // It held the hotspot shut and ended what clients with a pass had open.
    const auto calls = programs_.calls("conntrack");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "-D --mark 0x40000000/0x40000000"),
              calls.end());

    fs::remove(programs_.bin() / "iptables-restore.rules");
    EXPECT_TRUE(testing::eventually([&] {
        auto now = runner_.run(service->listed_passes());
        return now.size() == 1 && now[0].grant_error.empty();
    }));
    EXPECT_TRUE(runner_.run(service->grant_pass("aa:bb:cc:dd:ee:02", "10.42.1.22", "", 60)));
}

// What a revoked client had open flows on until it is ended: while that fails, the pass is
// listed as still open and each sweep tries again.
TEST_F(PortalService, ARevokeWhoseFlowsCannotBeEndedIsListedOpenUntilASweepEndsThem) {
    const std::string refused =
        "conntrack v1.4.7 (conntrack-tools): Operation failed: Operation not permitted";
    programs_.answer("conntrack", "-D --orig-", 1, refused);
    auto service = make_service(10ms);
    auto started = runner_.run(service->start());
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(runner_.run(service->grant_pass("aa:bb:cc:dd:ee:04", "10.42.1.24", "", 3600)));
    auto revoked = runner_.run(service->revoke_pass("aa:bb:cc:dd:ee:04"));
    ASSERT_TRUE(revoked);
    ASSERT_TRUE(revoked->flows_left);
    EXPECT_FALSE(runner_.run(service->has_active_pass("aa:bb:cc:dd:ee:04")));
    auto listed = runner_.run(service->listed_passes());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(
        listed[0].close_error,
        "its open connections could not be ended: conntrack -D --orig-src 10.42.1.24: " + refused);

    fs::remove(programs_.bin() / "conntrack.rules");
    EXPECT_TRUE(testing::eventually([&] { return runner_.run(service->listed_passes()).empty(); }));
    const auto calls = programs_.calls("conntrack");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "-D --orig-dst 10.42.1.24"), calls.end());
}

struct HeldGrant {
    bool other_work_done_while_held = false;
    bool granted = false;
};

asio::awaitable<void> grant_into(std::shared_ptr<CaptivePortalService> service, HeldGrant* out) {
    auto granted = co_await service->grant_pass("aa:bb:cc:dd:ee:03", "unknown", "", 60);
    out->granted = granted.has_value();
}

asio::awaitable<void> grant_and_keep_working(std::shared_ptr<CaptivePortalService> service,
                                             FakePrograms* programs, HeldGrant* out) {
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "held grant", grant_into(service, out));
    // This context has one thread: while the grant's iptables runs, only a grant that does
    // not wait on that thread lets this task go on.
    auto running = [programs] { return !programs->calls("iptables").empty(); };
    auto seen = co_await portal_testing::eventually(running);
    auto passes = co_await service->active_passes();
    out->other_work_done_while_held = seen && passes.empty() && !programs->gave_up("iptables");
    programs->release();
}

TEST_F(PortalService, FirewallCommandsLeaveTheIoThreadFree) {
    auto service = started_service();
    programs_.hold("iptables", "aa:bb:cc:dd:ee:03");
    HeldGrant held;
    run_task(grant_and_keep_working(std::move(service), &programs_, &held));
    EXPECT_TRUE(held.other_work_done_while_held);
    EXPECT_TRUE(held.granted);
}

std::optional<pid_t> pid_in(const std::string& pid_file) {
    const std::string text = portal_testing::read_file(pid_file);
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
}

// A restart of the node on one machine, with the real ip, iptables and dnsmasq inside a
// network namespace this test makes (hostapd stays a stand-in: there is no radio).
class Restart : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sys::find_program("dnsmasq", "/usr/sbin:/usr/bin")) GTEST_SKIP() << "no dnsmasq";
        netns_ = testing::NetNamespace::create_named("v22-rs");
        if (!netns_) GTEST_SKIP() << "needs root for ip netns";
        ASSERT_TRUE(portal_testing::add_radio(*netns_));
        const std::string& name = netns_->name();
        portal_testing::act_in(programs_, name);
        options_ = programs_.options();
        options_.pass_sweep_interval = 10ms;
    }
    void TearDown() override {
        if (auto pid = dnsmasq_pid()) ::kill(*pid, SIGKILL);
        if (auto pid = pid_in(options_.paths.resolver_pid)) ::kill(*pid, SIGKILL);
    }

    std::string rules(const std::string& table) const {
        return portal_testing::rules(*netns_, table);
    }
    std::optional<pid_t> dnsmasq_pid() const { return pid_in(options_.paths.dnsmasq_pid); }
    // Running, and not a zombie that nobody reaped yet.
    static bool running(pid_t pid) {
        const std::string stat =
            portal_testing::read_file("/proc/" + std::to_string(pid) + "/stat");
        auto end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
    }

    FakePrograms programs_;
    HotspotOptions options_;
    std::optional<testing::NetNamespace> netns_;
};

struct TwoRuns {
    bool first_started = false;
    std::optional<pid_t> first_dnsmasq;
    bool second_started = false;
    std::string second_error;
};

asio::awaitable<void> run_twice(HotspotOptions options, std::function<std::optional<pid_t>()> pid,
                                TwoRuns* out) {
    auto first = std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options);
    auto started = co_await first->start();
    out->first_started = started.has_value();
    out->first_dnsmasq = pid();
    auto granted = co_await first->grant_pass("aa:bb:cc:dd:ee:0a", "10.42.1.20", "", 86400);
    EXPECT_TRUE(granted);
    first.reset();  // the node stops; its rules, access point and dnsmasq stay

    auto second = std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options);
    auto restarted = co_await second->start();
    out->second_started = restarted.has_value();
    if (!restarted) out->second_error = restarted.error().message();
}

TEST_F(Restart, StopsTheEarlierDnsmasqAndClosesTheEarlierGrants) {
    testing::LogCapture logs;
    TwoRuns runs;
    run_task(run_twice(
        options_, [this] { return dnsmasq_pid(); }, &runs));
    ASSERT_TRUE(runs.first_started);
    ASSERT_TRUE(runs.first_dnsmasq);
    EXPECT_TRUE(runs.second_started) << runs.second_error;
    EXPECT_TRUE(logs.contains("Captive Portal: Stopped the earlier dnsmasq (pid " +
                              std::to_string(*runs.first_dnsmasq) + ")"));
    EXPECT_FALSE(running(*runs.first_dnsmasq));
    auto second = dnsmasq_pid();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *runs.first_dnsmasq);
    EXPECT_TRUE(running(*second));
    // The earlier run's client has no pass any more, and no rule either.
    for (const std::string table : {"filter", "nat"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(rules(table).find("aa:bb:cc:dd:ee:0a"), std::string::npos) << rules(table);
    }
}

struct SecondRun {
    std::optional<pid_t> first_dnsmasq;
    std::string grant_error;
    std::size_t first_passes = 0;
};

asio::awaitable<void> run_a_second_instance(HotspotOptions options, FakePrograms* programs,
                                            std::function<std::optional<pid_t>()> pid,
                                            SecondRun* out) {
    auto first = std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options);
    auto started = co_await first->start();
    EXPECT_TRUE(started);
    auto granted = co_await first->grant_pass("aa:bb:cc:dd:ee:0a", "10.42.1.20", "", 3600);
    EXPECT_TRUE(granted);
    out->first_dnsmasq = pid();
    programs->forget_calls();

    // The same node started again while the first one runs.
    auto second = std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options);
    co_await run_captive_portal_start(second);
    auto grant = co_await second->grant_pass("aa:bb:cc:dd:ee:0b", "unknown", "", 60);
    if (!grant) out->grant_error = grant.error().message();
    auto passes = co_await first->active_passes();
    out->first_passes = passes.size();
}

TEST_F(Restart, ASecondInstanceLeavesTheFirstOnesHotspotAlone) {
    testing::LogCapture logs;
    SecondRun run;
    run_task(run_a_second_instance(
        options_, &programs_, [this] { return dnsmasq_pid(); }, &run));
    const std::string why = "another node instance runs the hotspot (@" + options_.paths.lock +
                            " is locked); this one leaves it alone";
    EXPECT_EQ(run.grant_error, "the firewall is not set up: " + why);
    // Not one command: the first one's rules, daemons and passes stay as they were.
    EXPECT_TRUE(programs_.all_calls().empty());
    for (const std::string table : {"filter", "nat"}) {
        SCOPED_TRACE(table);
        EXPECT_NE(rules(table).find("aa:bb:cc:dd:ee:0a"), std::string::npos) << rules(table);
    }
    ASSERT_TRUE(run.first_dnsmasq);
    EXPECT_TRUE(running(*run.first_dnsmasq));
    EXPECT_EQ(dnsmasq_pid(), run.first_dnsmasq);
    EXPECT_EQ(run.first_passes, 1u);
    EXPECT_TRUE(logs.contains("Captive Portal: Failed to start: " + why));
}

struct Refusal {
    std::string rules_before;
    std::string error;
    std::string grant_error;
};

asio::awaitable<void> run_then_refuse(HotspotOptions options, FakePrograms* programs,
                                      std::function<std::string()> rules, Refusal* out) {
    auto first = std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options);
    auto started = co_await first->start();
    EXPECT_TRUE(started);
    auto granted = co_await first->grant_pass("aa:bb:cc:dd:ee:0a", "10.42.1.20", "", 86400);
    EXPECT_TRUE(granted);
    first.reset();
    out->rules_before = rules();
    programs->forget_calls();

    CaptivePortalConfig typo;
    typo.gateway_ip = "10.42.1.300";
    auto second = std::make_shared<CaptivePortalService>(typo, identity, options);
    auto refused = co_await second->start();
    if (!refused) out->error = refused.error().message();
    auto grant = co_await second->grant_pass("aa:bb:cc:dd:ee:0b", "unknown", "", 60);
    if (!grant) out->grant_error = grant.error().message();
}

TEST_F(Restart, ARefusedGatewayAddressLeavesTheEarlierRulesAsTheyWere) {
    testing::LogCapture logs;
    Refusal refusal;
    auto rules = [this] { return this->rules("filter") + this->rules("nat"); };
    run_task(run_then_refuse(options_, &programs_, rules, &refusal));
    const std::string why = "captive_portal.gateway_ip \"10.42.1.300\" is not an IPv4 address";
    EXPECT_EQ(refusal.error, why);
    EXPECT_EQ(refusal.grant_error, "the firewall is not set up: " + why);
    EXPECT_NE(refusal.rules_before.find("aa:bb:cc:dd:ee:0a"), std::string::npos);
    EXPECT_EQ(rules(), refusal.rules_before);
    EXPECT_TRUE(programs_.all_calls().empty());
    const auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "ERROR vesk_node::network::captive_portal: Captive Portal: Grant for "
                        "aa:bb:cc:dd:ee:0b failed: the firewall is not set up: " +
                            why),
              lines.end());
}

struct EarlyGrant {
    bool started = false;
    bool granted = false;
    std::size_t passes = 0;
};

asio::awaitable<void> grant_into(std::shared_ptr<CaptivePortalService> service, EarlyGrant* out) {
    auto granted = co_await service->grant_pass("aa:bb:cc:dd:ee:0c", "unknown", "", 3600);
    out->granted = granted.has_value();
}

asio::awaitable<void> start_into(std::shared_ptr<CaptivePortalService> service, EarlyGrant* out) {
    auto started = co_await service->start();
    out->started = started.has_value();
}

asio::awaitable<void> grant_while_starting(std::shared_ptr<CaptivePortalService> service,
                                           FakePrograms* programs, EarlyGrant* out) {
    // The sweep ends with the last handle, and so the test.
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "start", start_into(service, out));
    // The start is held at its first command; the owner grants meanwhile.
    auto holding = [programs] { return !programs->all_calls().empty(); };
    auto held = co_await portal_testing::eventually(holding);
    EXPECT_TRUE(held);
    core::spawn(executor, "grant", grant_into(service, out));
    co_await release_after_a_turn(programs);
    auto both = [out] { return out->started && out->granted; };
    // A start runs some thirty commands: generous on a loaded machine.
    auto done = co_await portal_testing::eventually(both, 240s);
    EXPECT_TRUE(done);
    auto passes = co_await service->active_passes();
    out->passes = passes.size();
}

TEST_F(Restart, AGrantMadeWhileThePortalStartsIsInTheFirewallAfterwards) {
    // Whichever of the firewall and the access point comes first is held.
    programs_.hold("iptables", "set-up");
    programs_.hold("ip", "addr flush");
    auto service =
        std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options_);
    EarlyGrant early;
    run_task(grant_while_starting(std::move(service), &programs_, &early));
    EXPECT_TRUE(early.started);
    EXPECT_TRUE(early.granted);
    EXPECT_EQ(early.passes, 1u);
    for (const std::string table : {"filter", "nat"}) {
        SCOPED_TRACE(table);
        EXPECT_NE(rules(table).find("aa:bb:cc:dd:ee:0c"), std::string::npos) << rules(table);
    }
    EXPECT_FALSE(programs_.gave_up("iptables"));
}

// A start runs the real programs, whose iptables calls all take the host's one xtables lock:
// parallel tests make it wait its turn.
constexpr auto start_patience = std::chrono::seconds(90);

// The whole hotspot with the real programs: a client behind the radio, an internet with a
// web and a DNS server behind the node.
class HotspotClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sys::find_program("dnsmasq", "/usr/sbin:/usr/bin")) GTEST_SKIP() << "no dnsmasq";
        network_ = portal_testing::HotspotNetwork::make();
        if (!network_) GTEST_SKIP() << "needs root for ip netns";
        network_->wire(programs_);
        internet_ = portal_testing::InternetServices::start(*network_, programs_.files());
        ASSERT_TRUE(internet_);
        options_ = programs_.options();
        // dnsmasq reads its upstream servers as an unprivileged user.
        fs::permissions(programs_.files().parent_path(),
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
        options_.paths.upstream_resolv = (programs_.files() / "upstream-resolv.conf").string();
        write_file(
            options_.paths.upstream_resolv,
            std::string("nameserver ") + portal_testing::HotspotNetwork::internet_dns + "\n");
    }
    void TearDown() override {
        for (const auto& file : {options_.paths.dnsmasq_pid, options_.paths.resolver_pid}) {
            if (auto pid = pid_in(file)) ::kill(*pid, SIGKILL);
        }
    }

    // What the client gets from the internet's web server where the way out should be open.
    std::string way_out() const {
        return network_->client_get_open(portal_testing::HotspotNetwork::internet_host, 8443);
    }

    // A service started on `runner` that checks its rules every 50 ms, with passes for `others`
    // and then for the client, whose way out is open; none when a step failed.
    std::shared_ptr<CaptivePortalService> started_with_pass(testing::BackgroundRunner& runner,
                                                            std::vector<std::string> others = {}) {
        options_.rule_check_interval = 50ms;
        auto service =
            std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options_);
        others.push_back(portal_testing::HotspotNetwork::client_mac);
        bool granted = runner.run(service->start()).has_value();
        for (const auto& mac : others) {
            const std::string ip = others.back() == mac ? "10.42.1.50" : "unknown";
            granted = granted && runner.run(service->grant_pass(mac, ip, "", 3600)).has_value();
        }
        if (!granted || way_out() != "internet") return nullptr;
        return service;
    }

    std::optional<portal_testing::HotspotNetwork> network_;
    FakePrograms programs_;
    std::unique_ptr<portal_testing::InternetServices> internet_;
    HotspotOptions options_;
};

TEST_F(HotspotClient, APassGivesRealNamesAndTheWayOutAndItsRevokeTakesBothAway) {
    using Network = portal_testing::HotspotNetwork;
    auto service =
        std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options_);
    testing::BackgroundRunner runner{start_patience};  // where the sweep runs
    auto started = runner.run(service->start());
    ASSERT_TRUE(started) << started.error().message();
    struct Seen {
        std::string name;
        std::string web;
    };
    // A blocked way out is judged after a second.
    auto look = [&] {
        return Seen{network_->client_resolve("site.example"),
                    network_->client_get(Network::internet_host, 8443, 1s)};
    };
    auto unpaid = look();
    EXPECT_EQ(unpaid.name, "10.42.1.1");  // the splash page catches every name
    EXPECT_EQ(unpaid.web, "");
    // Nor does a client without a pass ask the resolver itself.
    EXPECT_EQ(Network::run_in(network_->client(), {"dig", "+short", "+time=1", "+tries=1", "-p",
                                                   std::to_string(default_resolver_port),
                                                   "@10.42.1.1", "site.example"}),
              "");

    ASSERT_TRUE(run_task(service->grant_pass(Network::client_mac, "10.42.1.50", "", 3600)));
    EXPECT_EQ(network_->client_resolve("site.example"), Network::internet_host);
    EXPECT_EQ(way_out(), "internet");

    ASSERT_TRUE(run_task(service->revoke_pass(Network::client_mac)));
    auto revoked = look();
    EXPECT_EQ(revoked.name, "10.42.1.1");
    EXPECT_EQ(revoked.web, "");
}

TEST_F(HotspotClient, AnUnpaidClientGetsNoAnswerFromBeyondTheNodeOfAnyType) {
    using Network = portal_testing::HotspotNetwork;
    auto service =
        std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options_);
    testing::BackgroundRunner runner{start_patience};
    auto started = runner.run(service->start());
    ASSERT_TRUE(started) << started.error().message();
    struct Case {
        std::vector<std::string> query;
        std::string unpaid;
        std::string paid;  // what the internet answers: the probe can tell them apart
    };
    const std::string text = std::string("\"") + Network::internet_text + "\"";
    const Case cases[] = {
        {{"A"}, "10.42.1.1", Network::internet_host},
        {{"TXT"}, "", text},
        {{"TXT", "+tcp"}, "", text},
        {{"AAAA"}, "", Network::internet_host6},
        {{"AAAA", "+tcp"}, "", Network::internet_host6},
        {{"NULL"}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query[0] + (c.query.size() > 1 ? " " + c.query[1] : ""));
        EXPECT_EQ(network_->client_resolve("site.example", c.query), c.unpaid);
    }
    ASSERT_TRUE(runner.run(service->grant_pass(Network::client_mac, "10.42.1.50", "", 3600)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query[0] + (c.query.size() > 1 ? " " + c.query[1] : ""));
        EXPECT_EQ(network_->client_resolve("site.example", c.query), c.paid);
    }
}

// A program that takes UDP `port` on every address of `netns` before the node does, as the
// user nobody or as root, and then waits; what it said: "bound", or "refused" and the errno.
struct Squatter {
    sys::ChildProcess process;
    std::string said;
};

std::optional<Squatter> squat(const testing::NetNamespace& netns, std::uint16_t port,
                              bool as_nobody) {
    std::vector<std::string> argv{"ip", "netns", "exec", netns.name()};
    if (as_nobody) {
        argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    argv.insert(argv.end(), {"/usr/bin/python3", "-c",
                             "import signal, socket, sys\n"
                             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "try:\n"
                             "    s.bind(('0.0.0.0', int(sys.argv[1])))\n"
                             "except OSError as e:\n"
                             "    print('refused', e.errno, flush=True)\n"
                             "    sys.exit(0)\n"
                             "print('bound', flush=True)\n"
                             "signal.pause()\n",
                             std::to_string(port)});
    auto child = sys::ChildProcess::spawn(argv);
    if (!child) return std::nullopt;
    Squatter squatter{std::move(*child), {}};
    pollfd ready{squatter.process.stdout_pipe().get(), POLLIN, 0};
    char buffer[64];
    while (squatter.said.find('\n') == std::string::npos && ::poll(&ready, 1, 30'000) > 0) {
        ssize_t n = ::read(ready.fd, buffer, sizeof buffer);
        if (n <= 0) break;
        squatter.said.append(buffer, static_cast<std::size_t>(n));
    }
    if (!squatter.said.empty() && squatter.said.back() == '\n') squatter.said.pop_back();
    return squatter;
}

// Kills the dnsmasq named in `pid_file` and waits until its watch has started it again.
void killed_and_back(const testing::LogCapture& logs, const std::string& pid_file,
                     const std::string& name) {
    auto pid = pid_in(pid_file);
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    const std::string ended = "Captive Portal: The " + name + " dnsmasq (pid " +
                              std::to_string(*pid) + ") ended; starting it again";
    EXPECT_TRUE(testing::eventually([&] { return logs.contains(ended); }));
    const std::string back = "Captive Portal: The " + name + " dnsmasq runs again (pid ";
    EXPECT_TRUE(testing::eventually([&] { return logs.contains(back); }));
}

TEST_F(HotspotClient, NoOtherUserCanTakeTheResolversPortAndItsEndIsMended) {
    using Network = portal_testing::HotspotNetwork;
    auto squatter = squat(network_->node(), default_resolver_port, true);
    ASSERT_TRUE(squatter);
    EXPECT_EQ(squatter->said, "refused 13");  // EACCES: the port is the administrator's
    auto service =
        std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options_);
    testing::BackgroundRunner runner{start_patience};
    testing::LogCapture logs;
    auto started = runner.run(service->start());
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(runner.run(service->grant_pass(Network::client_mac, "10.42.1.50", "", 3600)));
    EXPECT_EQ(network_->client_resolve("site.example"), Network::internet_host);

    // The resolver ends (killed, crashed): it is started again, and names come back.
    killed_and_back(logs, options_.paths.resolver_pid, "resolver");
    EXPECT_EQ(network_->client_resolve("site.example"), Network::internet_host);
}

TEST_F(HotspotClient, GrantsFailWhileTheResolverCannotServeAndHoldOnceItRuns) {
    using Network = portal_testing::HotspotNetwork;
    // A program of the administrator's holds the port: the resolver cannot start.
    auto squatter = squat(network_->node(), default_resolver_port, false);
    ASSERT_TRUE(squatter);
    ASSERT_EQ(squatter->said, "bound");
    auto service =
        std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options_);
    testing::BackgroundRunner runner{start_patience};
    auto started = runner.run(service->start());
    ASSERT_FALSE(started);
    auto granted = runner.run(service->grant_pass(Network::client_mac, "10.42.1.50", "", 3600));
    ASSERT_FALSE(granted);
    const std::string why = granted.error().message();
    EXPECT_EQ(why.rfind("the resolver for clients with a pass is not running: ", 0), 0u) << why;
    EXPECT_NE(why.find("failed to create listening socket for 10.42.1.1: Address already in use"),
              std::string::npos)
        << why;
    EXPECT_EQ(network_->client_get(Network::internet_host, 8443), "");
    EXPECT_TRUE(runner.run(service->active_passes()).empty());

    squatter.reset();  // the port is free again: the watch starts the resolver
    EXPECT_TRUE(testing::eventually([&] {
        return runner.run(service->grant_pass(Network::client_mac, "10.42.1.50", "", 3600))
            .has_value();
    }));
    EXPECT_EQ(network_->client_resolve("site.example"), Network::internet_host);
    EXPECT_EQ(way_out(), "internet");
}

TEST_F(HotspotClient, ASetUpThatCannotFinishIsRetriedAndLeavesNoEarlierPassOpen) {
    using Network = portal_testing::HotspotNetwork;
    testing::BackgroundRunner runner{start_patience};
    {
        auto earlier =
            std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options_);
        ASSERT_TRUE(runner.run(earlier->start()));
        ASSERT_TRUE(runner.run(earlier->grant_pass(Network::client_mac, "10.42.1.50", "", 86400)));
        ASSERT_EQ(way_out(), "internet");
    }  // the node stops; its rules stay

    // The first command of every set-up is refused for a while.
    programs_.answer("iptables", "-I FORWARD 1 -i wlan0 -m comment", 4, "iptables: refused.");
    testing::LogCapture logs;
    auto service =
        std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options_);
    auto starting = runner.start(service->start());
    EXPECT_TRUE(testing::eventually([&] {
        return logs.contains("Captive Portal: Firewall set-up failed (try 2): iptables: refused.");
    }));
    // Meanwhile the earlier run's client is shut out, and the owner cannot grant.
    EXPECT_EQ(network_->client_get(Network::internet_host, 8443), "");
    auto granted = runner.run(service->grant_pass(Network::client_mac, "10.42.1.50", "", 3600));
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error().message(), "the firewall is not set up: iptables: refused.\n");

    fs::remove(programs_.bin() / "iptables.rules");
    ASSERT_EQ(starting.wait_for(60s), std::future_status::ready);
    auto started = starting.get();
    EXPECT_TRUE(started) << started.error().message();
    EXPECT_EQ(network_->client_get(Network::internet_host, 8443), "");
    EXPECT_TRUE(runner.run(service->listed_passes()).empty());
    ASSERT_TRUE(runner.run(service->grant_pass(Network::client_mac, "10.42.1.50", "", 3600)));
    EXPECT_EQ(way_out(), "internet");
}

// A node's hotspot in a process of its own inside `netns`, with a /tmp of its own (as a
// service with a private /tmp has), its programs from `bin`; it grants `mac` when given.
struct Instance {
    sys::ChildProcess process;
    std::string output;

    // Reads its output until a line holds `text`, for at most `limit`.
    bool says(const std::string& text, std::chrono::seconds limit = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        pollfd ready{process.stdout_pipe().get(), POLLIN, 0};
        char buffer[4096];
        while (output.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            ssize_t n = ::read(ready.fd, buffer, sizeof buffer);
            if (n <= 0) return false;
            output.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
};

std::optional<Instance> start_instance(const testing::NetNamespace& netns, const fs::path& bin,
                                       std::optional<std::string> mac) {
    std::vector<std::string> argv{
        "ip", "netns", "exec", netns.name(), "unshare", "-m", "sh", "-c",
        // The program is opened before /tmp is covered: the build may lie under /tmp.
        "exec 3<\"$0\" && mount --make-rprivate / && mount -t tmpfs tmpfs /tmp && "
        "exec /proc/self/fd/3 \"$@\"",
        VESK_HOTSPOT_INSTANCE, bin.string()};
    if (mac) argv.push_back(*mac);
    sys::ProcessOptions options;
    options.pipe_stdin = true;
    auto child = sys::ChildProcess::spawn(argv, options);
    if (!child) return std::nullopt;
    return Instance{std::move(*child), {}};
}

// Ends every process left in `netns` (the instances' daemons among them).
void end_all_in(const testing::NetNamespace& netns) {
    const std::vector<std::string> argv{"ip", "netns", "pids", netns.name()};
    auto listed = sys::run_process(argv, 30s);
    if (!listed) return;
    for (const auto& line : portal_testing::lines_of(listed->stdout_text)) {
        if (!line.empty()) ::kill(static_cast<pid_t>(std::stol(line)), SIGKILL);
    }
}

// Ends every process left in `netns` when it goes.
struct EndingAllIn {
    const testing::NetNamespace& netns;
    ~EndingAllIn() { end_all_in(netns); }
};

TEST_F(HotspotClient, ASecondInstanceWithItsOwnTmpLeavesTheFirstOnesGrantInPlace) {
    using Network = portal_testing::HotspotNetwork;
    // The programs must be where a process with another /tmp finds them.
    FakePrograms outside("/var/tmp");
    network_->wire(outside);
    const EndingAllIn ending{network_->node()};
    auto first = start_instance(network_->node(), outside.bin(), Network::client_mac);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->says("instance ready")) << first->output;
    ASSERT_NE(first->output.find("Captive Portal: Granted 3600s pass to"), std::string::npos)
        << first->output;
    ASSERT_EQ(way_out(), "internet");
    const std::string rules_before = portal_testing::rules(network_->node(), "filter") +
                                     portal_testing::rules(network_->node(), "nat");
    outside.forget_calls();

    auto second = start_instance(network_->node(), outside.bin(), std::nullopt);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->says("instance ready")) << second->output;
    EXPECT_NE(
        second->output.find("Captive Portal: Failed to start: another node instance runs "
                            "the hotspot (@vesk-hotspot is locked); this one leaves it alone"),
        std::string::npos)
        << second->output;
    // It ran nothing: the firewall, the interface and the daemons are the first one's.
    EXPECT_TRUE(outside.all_calls().empty()) << outside.all_calls().front();
    EXPECT_EQ(portal_testing::rules(network_->node(), "filter") +
                  portal_testing::rules(network_->node(), "nat"),
              rules_before);
    EXPECT_EQ(network_->client_get(Network::internet_host, 8443), "internet");
}

// A flow of the client's to `port` of the internet host whose far end (push_flow.py) keeps
// sending numbered records; the client's socket and what the far end has sent so far.
struct PushedFlow {
    sys::ChildProcess far_end;
    fs::path count_file;
    sys::UniqueFd socket;
    std::string received;

    // The far end's count of records sent, nothing before it listens.
    std::optional<long> sent() const {
        std::string text = portal_testing::read_file(count_file);
        if (text.rfind("ended ", 0) == 0) text.erase(0, 6);
        if (text.empty()) return std::nullopt;
        return std::stol(text);
    }
    bool ended() const { return portal_testing::read_file(count_file).rfind("ended", 0) == 0; }
    // Reads what has come without waiting; the highest record number received so far.
    long highest() {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        long top = 0;
        for (const auto& line : portal_testing::lines_of(received)) {
            if (line.size() == 8) top = std::max(top, std::stol(line));
        }
        return top;
    }
};

// The command that runs the portal fixture `script` with `args` inside `netns`.
std::vector<std::string> fixture_in(const testing::NetNamespace& netns, const std::string& script,
                                    std::vector<std::string> args) {
    std::vector<std::string> argv{"ip",
                                  "netns",
                                  "exec",
                                  netns.name(),
                                  "/usr/bin/python3",
                                  VESK_FIXTURES_DIR "/portal/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::optional<PushedFlow> push_flow(const portal_testing::HotspotNetwork& network, bool udp,
                                    std::uint16_t port, const fs::path& scratch) {
    using Network = portal_testing::HotspotNetwork;
    const fs::path count = scratch / ((udp ? "udp-" : "tcp-") + std::to_string(port));
    const auto argv = fixture_in(
        network.internet(), "push_flow.py",
        {udp ? "udp" : "tcp", Network::internet_host, std::to_string(port), count.string()});
    sys::ProcessOptions options;
    options.capture_stdout = false;
    auto child = sys::ChildProcess::spawn(argv, options);
    if (!child) return std::nullopt;
    PushedFlow flow{std::move(*child), count, {}, {}};
    if (!testing::eventually([&] { return flow.sent().has_value(); })) return std::nullopt;
    // Asked again while the far end is not yet reached: a loaded machine can lose a first try.
    bool open = testing::eventually(
        [&] {
            flow.socket = network.client().run([&] {
                sys::UniqueFd fd(
                    ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(port);
                ::inet_pton(AF_INET, Network::internet_host, &to.sin_addr);
                if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
                    (udp && ::send(fd.get(), "go", 2, 0) != 2)) {
                    fd.reset();
                }
                return fd;
            });
            if (!flow.socket) return false;
            // Records flow once the far end has the client.
            bool flowing = testing::eventually([&] { return flow.highest() >= 3; }, 3s);
            return flowing;
        },
        60s);
    if (!open) return std::nullopt;
    return flow;
}

// A UDP socket of the client's bound to `port`, and what it has received so far.
sys::UniqueFd client_listens(const portal_testing::HotspotNetwork& network, std::uint16_t port) {
    return network.client().run([&] {
        sys::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) fd.reset();
        return fd;
    });
}

std::size_t datagrams_waiting(int fd) {
    std::size_t n = 0;
    char buffer[512];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++n;
    return n;
}

// Twenty datagrams from the internet host straight to the client's `port`, sent by a
// process that ends once they are out.
bool send_unasked(const portal_testing::HotspotNetwork& network, std::uint16_t port) {
    using Network = portal_testing::HotspotNetwork;
    return Network::run_in(network.internet(),
                           {"/usr/bin/python3", "-c",
                            "import socket, sys, time\n"
                            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                            "s.bind((sys.argv[1], 0))\n"
                            "for n in range(20):\n"
                            "    s.sendto(b'unasked', ('10.42.1.50', int(sys.argv[2])))\n"
                            "    time.sleep(0.02)\n"
                            "print('sent')\n",
                            Network::internet_host, std::to_string(port)}) == "sent\n";
}

TEST_F(HotspotClient, ARevokeEndsTheClientsFlowsInBothDirections) {
    using Network = portal_testing::HotspotNetwork;
    // With no rule at all the node forwards what the internet sends the client unasked: the
    // probe tells the two apart.
    ASSERT_TRUE(testing::NetNamespace::ip(
        {"-n", network_->node().name(), "addr", "add", "10.42.1.1/24", "dev", "wlan0"}));
    auto unasked = client_listens(*network_, 7102);
    ASSERT_TRUE(unasked);
    EXPECT_TRUE(testing::eventually(
        [&] { return send_unasked(*network_, 7102) && datagrams_waiting(unasked.get()) > 0; }));
    auto service =
        std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options_);
    testing::BackgroundRunner runner{start_patience};
    testing::LogCapture logs;
    auto started = runner.run(service->start());
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(runner.run(service->grant_pass(Network::client_mac, "10.42.1.50", "", 3600)));
    auto udp = push_flow(*network_, true, 7100, programs_.files());
    ASSERT_TRUE(udp);
    auto tcp = push_flow(*network_, false, 7101, programs_.files());
    ASSERT_TRUE(tcp);

    auto revoked = runner.run(service->revoke_pass(Network::client_mac));
    ASSERT_TRUE(revoked);
    EXPECT_FALSE(revoked->flows_left) << revoked->flows_left->message();
    EXPECT_TRUE(logs.contains("Captive Portal: MAC " + std::string(Network::client_mac) +
                              " access revoked"));
    // Every record past the next one was sent after the revoke (the far end notes each
    // record just after sending it, so one may be out already).
    const long udp_at_revoke = udp->sent().value_or(0);
    const long tcp_at_revoke = tcp->sent().value_or(0);
    // The far ends go on (the UDP one for ever; the TCP one until the node's reset ends it).
    EXPECT_TRUE(
        testing::eventually([&] { return udp->sent().value_or(0) >= udp_at_revoke + 50; }, 60s));
    EXPECT_TRUE(testing::eventually(
        [&] { return tcp->ended() || tcp->sent().value_or(0) >= tcp_at_revoke + 50; }, 60s));
    EXPECT_LE(udp->highest(), udp_at_revoke + 1);
    EXPECT_LE(tcp->highest(), tcp_at_revoke + 1);
    // Nor does anything reach a client without a pass that it did not ask for.
    datagrams_waiting(unasked.get());
    ASSERT_TRUE(send_unasked(*network_, 7102));
    EXPECT_EQ(datagrams_waiting(unasked.get()), 0u);
}

// What the node left in the kernel when it stopped or was killed: its rules, and the flows
// of its clients with a pass. A start drops every pass, and with them those flows: the far end
// of a UDP flow, which keeps sending, reaches the client no more.
TEST_F(HotspotClient, AStartEndsTheFlowsOfTheEarlierRunsClients) {
    using Network = portal_testing::HotspotNetwork;
    struct Case {
        std::string name;
        bool killed;  // kill -9 of a node in a process of its own, else a stop
    };
    const Case cases[] = {{"after a stop", false}, {"after kill -9", true}};
    // The programs must be where a process with another /tmp finds them.
    FakePrograms outside("/var/tmp");
    network_->wire(outside);
    testing::BackgroundRunner runner{start_patience};
    std::uint16_t port = 7110;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PushedFlow> udp;
        if (c.killed) {
            const EndingAllIn ending{network_->node()};
            auto earlier = start_instance(network_->node(), outside.bin(), Network::client_mac);
            ASSERT_TRUE(earlier);
            ASSERT_TRUE(earlier->says("instance ready")) << earlier->output;
            udp = push_flow(*network_, true, port++, programs_.files());
            ASSERT_TRUE(udp);
            earlier->process.kill();  // SIGKILL; its dnsmasq go with the namespace's processes
        } else {
            auto earlier =
                std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options_);
            ASSERT_TRUE(runner.run(earlier->start()));
            ASSERT_TRUE(
                runner.run(earlier->grant_pass(Network::client_mac, "10.42.1.50", "", 86400)));
            udp = push_flow(*network_, true, port++, programs_.files());
            ASSERT_TRUE(udp);
        }  // the node is gone; its rules and its client's flow stay
        const long before_start = udp->sent().value_or(0);
        EXPECT_TRUE(testing::eventually([&] { return udp->highest() > before_start; }, 60s))
            << "the flow goes on while no node runs";

        auto service =
            std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options_);
        auto started = runner.run(service->start());
        ASSERT_TRUE(started) << started.error().message();
        const long at_start = udp->sent().value_or(0);
        EXPECT_TRUE(
            testing::eventually([&] { return udp->sent().value_or(0) >= at_start + 100; }, 60s));
        EXPECT_LE(udp->highest(), at_start + 1);
        service.reset();
        // The next case starts from a hotspot nobody runs.
        for (const auto& file : {options_.paths.dnsmasq_pid, options_.paths.resolver_pid}) {
            if (auto pid = pid_in(file)) ::kill(*pid, SIGKILL);
        }
    }
}

TEST_F(HotspotClient, AKilledDhcpServerIsBackAndANewDeviceGetsALease) {
    using Network = portal_testing::HotspotNetwork;
    auto service =
        std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options_);
    testing::BackgroundRunner runner{start_patience};
    testing::LogCapture logs;
    auto started = runner.run(service->start());
    ASSERT_TRUE(started) << started.error().message();
    killed_and_back(logs, options_.paths.dnsmasq_pid, "DHCP");
    // A leased client is granted as before.
    ASSERT_TRUE(runner.run(service->grant_pass(Network::client_mac, "10.42.1.50", "", 3600)));

    const std::string newcomer = "02:00:00:28:00:77";
    const std::string leased = Network::run_in(
        network_->client(),
        {"/usr/bin/python3", VESK_FIXTURES_DIR "/portal/dhcp_lease.py", "wlan0p", newcomer, "60"});
    EXPECT_EQ(leased.rfind("leased 10.42.1.", 0), 0u) << leased;
    auto devices = runner.run(service->list_devices());
    EXPECT_TRUE(std::any_of(devices.begin(), devices.end(),
                            [&](const DeviceInfo& d) { return d.mac == newcomer; }));
}

TEST_F(HotspotClient, RulesChangedByAnotherProgramAreRenewedInOrder) {
    using Network = portal_testing::HotspotNetwork;
    struct Case {
        std::string name;
        std::string change;   // an iptables command of another program's, in the node's namespace
        std::string foreign;  // the line `iptables -S` shows for its rule, kept behind or gone
        bool kept;
    };
    const Case cases[] = {
        {"an accept of open connections ahead of the jumps",
         "-I FORWARD 1 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
         "-A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT", true},
        {"an accept inside the node's chain", "-I vesk-hotspot 1 -j ACCEPT",
         "-A vesk-hotspot -j ACCEPT", false},
    };
    options_.rule_check_interval = 50ms;
    auto service =
        std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options_);
    testing::BackgroundRunner runner{start_patience};
    testing::LogCapture logs;
    auto started = runner.run(service->start());
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(runner.run(service->grant_pass(Network::client_mac, "10.42.1.50", "", 3600)));
    const std::string jump =
        "-A FORWARD -o wlan0 -j vesk-hotspot\n-A FORWARD -i wlan0 -j vesk-hotspot\n";
    auto filter = [this] { return portal_testing::rules(network_->node(), "filter"); };
    int renewal = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++renewal;
        ASSERT_NE(Network::run_in(network_->node(),
                                  {"sh", "-c", "iptables -w " + c.change + " && echo ok"}),
                  "");
        const std::string renewed = "Captive Portal: Firewall rules renewed (renewal " +
                                    std::to_string(renewal) + ", 1 of 1 passes)";
        EXPECT_TRUE(testing::eventually([&] { return logs.contains(renewed); }, 60s));
        const std::string now = filter();
        // The node's jumps stand first again; the other program's rule is behind them, or
        // gone from the node's own chain.
        const auto first_rule = now.find("-A FORWARD ");
        EXPECT_EQ(now.compare(first_rule, jump.size(), jump), 0) << now;
        EXPECT_EQ(now.find(c.foreign) != std::string::npos, c.kept) << now;
        // The pass holds through it.
        EXPECT_NE(now.find("--mac-source " + std::string(Network::client_mac) + " -j ACCEPT"),
                  std::string::npos)
            << now;
    }
    EXPECT_EQ(way_out(), "internet");
}

// A client with a pass that connects out and asks for a name round after round
// (paid_probe.py), until finish(): what it met then, faults and all.
struct PaidProbe {
    sys::ChildProcess process;
    fs::path stop;

    std::string finish() {
        write_file(stop, "");
        std::string said;
        pollfd ready{process.stdout_pipe().get(), POLLIN, 0};
        char buffer[4096];
        while (::poll(&ready, 1, 60'000) > 0) {
            ssize_t n = ::read(ready.fd, buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        return said;
    }
};

std::optional<PaidProbe> probe_as_paid(const portal_testing::HotspotNetwork& network,
                                       const fs::path& scratch) {
    using Network = portal_testing::HotspotNetwork;
    const fs::path stop = scratch / "probe-stop";
    fs::remove(stop);
    const auto argv = fixture_in(
        network.client(), "paid_probe.py",
        {Network::internet_host, "8443", "site.example", Network::internet_host, stop.string()});
    auto child = sys::ChildProcess::spawn(argv);
    if (!child) return std::nullopt;
    return PaidProbe{std::move(*child), stop};
}

// The lines of a probe's report past its counts: its faults.
std::vector<std::string> faults_in(const std::string& report) {
    std::vector<std::string> faults;
    for (const auto& line : portal_testing::lines_of(report)) {
        if (line.rfind("rounds ", 0) != 0 && line.rfind("longest ", 0) != 0) faults.push_back(line);
    }
    return faults;
}

// Nineteen clients with a pass besides the real one, ahead of it in MAC order: where a
// renewal goes through the passes in turn, the real one waits longest.
std::vector<std::string> nineteen_others() {
    std::vector<std::string> macs;
    for (int i = 1; i <= 19; ++i) macs.push_back(fmt::format("02:00:00:00:01:{:02x}", i));
    return macs;
}

TEST_F(HotspotClient, AJumpMovedByAContainerDaemonCostsNoPaidClientAConnectOrAName) {
    using Network = portal_testing::HotspotNetwork;
    testing::BackgroundRunner runner{start_patience};
    testing::LogCapture logs;
    auto service = started_with_pass(runner, nineteen_others());
    ASSERT_TRUE(service);
    auto probe = probe_as_paid(*network_, programs_.files());
    ASSERT_TRUE(probe);

    // What such a daemon does at its start and at each network it makes.
    const std::string move =
        "iptables -w -N DOCKER-USER && iptables -w -A DOCKER-USER -j RETURN && "
        "iptables -w -I FORWARD -j DOCKER-USER && iptables -w -D FORWARD -j DOCKER-USER && "
        "iptables -w -I FORWARD -j DOCKER-USER && echo ok";
    ASSERT_EQ(Network::run_in(network_->node(), {"sh", "-c", move}), "ok\n");
    const std::string renewed =
        "-A FORWARD -o wlan0 -j vesk-hotspot\n-A FORWARD -i wlan0 -j vesk-hotspot\n"
        "-A FORWARD -j DOCKER-USER\n";
    std::string now;
    EXPECT_TRUE(testing::eventually(
        [&] {
            now = portal_testing::rules(network_->node(), "filter");
            return logs.contains("Captive Portal: Firewall rules renewed (renewal 1,") &&
                   now.find(renewed) != std::string::npos;
        },
        60s))
        << now;
    const std::string report = probe->finish();
    EXPECT_NE(report.find("rounds "), std::string::npos) << report;
    EXPECT_EQ(faults_in(report), std::vector<std::string>{}) << report;
    // Only the jumps moved: the node's chains kept every grant.
    EXPECT_EQ(programs_.input("iptables-restore").find(":vesk-hotspot"), std::string::npos)
        << programs_.input("iptables-restore");
    EXPECT_EQ(way_out(), "internet");
}

// A renewal that fails holds the hotspot shut and shows on the passes; the next check tries
// again, and once it holds the passes are in force and shown so.
TEST_F(HotspotClient, ARenewalThatFailsIsShownOnThePassesAndTriedAgain) {
    using Network = portal_testing::HotspotNetwork;
    testing::BackgroundRunner runner{start_patience};
    testing::LogCapture logs;
    auto service = started_with_pass(runner);
    ASSERT_TRUE(service);

    programs_.answer("iptables-restore", "--noflush", 4, "iptables-restore: refused.");
    ASSERT_NE(Network::run_in(network_->node(),
                              {"sh", "-c", "iptables -w -I FORWARD 1 -j ACCEPT && echo ok"}),
              "");
    auto shown = [&] {
        auto listed = runner.run(service->listed_passes());
        return listed.size() == 1 ? listed[0].grant_error : std::string("no pass listed");
    };
    EXPECT_TRUE(testing::eventually([&] { return !shown().empty(); }, 60s));
    EXPECT_EQ(shown(), "iptables-restore: refused.\n");
    // Meanwhile the hotspot is shut, for the foreign accept too.
    EXPECT_EQ(network_->client_get(Network::internet_host, 8443), "");
    EXPECT_TRUE(
        logs.contains("Captive Portal: Firewall renewal 1 failed: iptables-restore: refused."));

    fs::remove(programs_.bin() / "iptables-restore.rules");
    EXPECT_TRUE(testing::eventually([&] { return shown().empty(); }, 60s));
    EXPECT_EQ(way_out(), "internet");
    EXPECT_EQ(network_->client_resolve("site.example"), Network::internet_host);
}

// A program that puts its rule first just as a renewal ends: the check holds the head to
// the node's own jumps, so the next one renews it away.
TEST_F(HotspotClient, ARuleSlippedInAtTheEndOfARenewalIsRenewedAway) {
    using Network = portal_testing::HotspotNetwork;
    const fs::path armed = programs_.files() / "slip-armed";
    const fs::path slip = programs_.files() / "slip.sh";
    write_file(
        slip,
        "ns=$1; shift; program=$1; shift\n"
        "ip netns exec \"$ns\" \"$program\" \"$@\"; status=$?\n"
        "if [ -f " +
            armed.string() +
            " ]; then\n"
            "  case \"$program $*\" in *\"-t nat -C POSTROUTING\"*|iptables-restore*)\n"
            "    rm -f " +
            armed.string() +
            "\n"
            "    ip netns exec \"$ns\" iptables -w -I FORWARD 1 -s 192.0.2.7/32 -j ACCEPT;;\n"
            "  esac\n"
            "fi\n"
            "exit $status\n");
    const std::string node = network_->node().name();
    programs_.pass_to("iptables", "sh " + slip.string() + " " + node + " iptables");
    programs_.pass_to("iptables-restore", "sh " + slip.string() + " " + node + " iptables-restore");
    testing::BackgroundRunner runner{start_patience};
    testing::LogCapture logs;
    auto service = started_with_pass(runner);
    ASSERT_TRUE(service);

    write_file(armed, "");
    ASSERT_NE(Network::run_in(
                  network_->node(),
                  {"sh", "-c", "iptables -w -I FORWARD 1 -s 192.0.2.6/32 -j ACCEPT && echo ok"}),
              "");
    EXPECT_TRUE(testing::eventually(
        [&] { return logs.contains("Captive Portal: Firewall rules renewed (renewal 1,"); }, 60s));
    EXPECT_FALSE(fs::exists(armed));
    EXPECT_TRUE(testing::eventually(
        [&] { return logs.contains("Captive Portal: Firewall rules renewed (renewal 2,"); }, 60s));
    const std::string now = portal_testing::rules(network_->node(), "filter");
    const auto first_rule = now.find("-A FORWARD ");
    const std::string jumps =
        "-A FORWARD -o wlan0 -j vesk-hotspot\n-A FORWARD -i wlan0 -j vesk-hotspot\n";
    EXPECT_EQ(now.compare(first_rule, jumps.size(), jumps), 0) << now;
    EXPECT_NE(now.find("-A FORWARD -s 192.0.2.7/32 -j ACCEPT"), std::string::npos) << now;
}

// Runs the splash server inside `netns` (this runner's thread enters it for good).
asio::awaitable<void> splash_in(std::shared_ptr<CaptivePortalService> service,
                                const testing::NetNamespace* netns, std::atomic<bool>* bound,
                                core::CancellationToken token) {
    EXPECT_TRUE(netns->enter());
    HttpServerOptions options;
    options.on_listening = [bound](std::uint16_t) { *bound = true; };
    co_await portal_testing::serve_until(start_portal_server(service->config(), service, options),
                                         token);
}

TEST_F(HotspotClient, APaidClientThatStillAsksTheGatewayIsToldItIsOnline) {
    using Network = portal_testing::HotspotNetwork;
    auto service =
        std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options_);
    testing::BackgroundRunner runner{start_patience};
    ASSERT_TRUE(runner.run(service->start()));
    testing::BackgroundRunner in_node;
    std::atomic<bool> bound = false;
    core::CancellationToken token;
    auto splash = in_node.start(splash_in(service, &network_->node(), &bound, token));
    ASSERT_TRUE(testing::eventually([&bound] { return bound.load(); }));
    // What a browser that kept the gateway's address for site.example asks.
    auto ask = [this] {
        return Network::run_in(network_->client(),
                               {"curl", "-s", "-i", "--noproxy", "*", "--max-time", "10", "-H",
                                "Host: site.example", "http://10.42.1.1/news?id=7"});
    };
    EXPECT_NE(ask().find("Waiting for the owner to grant access"), std::string::npos);
    ASSERT_TRUE(runner.run(service->grant_pass(Network::client_mac, "10.42.1.50", "", 3600)));
    const std::string granted = ask();
    EXPECT_EQ(granted.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << granted;
    EXPECT_NE(granted.find("Cache-Control: no-store"), std::string::npos);
    EXPECT_NE(granted.find("Access granted"), std::string::npos);
    EXPECT_NE(granted.find("content=\"5;url=http://site.example/news?id=7\""), std::string::npos)
        << granted;
    token.cancel();
    EXPECT_EQ(splash.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace vesk::network
