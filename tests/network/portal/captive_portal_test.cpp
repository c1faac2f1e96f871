#include "network/portal/captive_portal.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "hotspot_fixture.h"
#include "support/log_capture.h"
#include "support/run_task.h"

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

    FakePrograms programs_;
    std::string leases_;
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
    auto service = make_service();
    write_file(leases_,
               "1700000000 AA:BB:CC:DD:EE:FF 10.42.1.23 * 01:aa:bb:cc:dd:ee:ff\n"
               "1700000000 11:22:33:44:55:66 10.42.1.25 laptop *\n");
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
    auto service = make_service();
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
    auto service = make_service();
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
            if (call ==
                "-t nat -D PREROUTING -i wlan0 -m mac --mac-source aa:bb:cc:dd:ee:02 -j "
                "ACCEPT") {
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
    // Access point first, firewall after it.
    const auto calls = programs_.all_calls();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0], "ip addr flush dev wlan0");
    EXPECT_EQ(calls[5], "iptables -N vesk-hotspot");
}

TEST_F(PortalService, FailedStartLogsOneErrorAndStartsNoSweep) {
    programs_.answer("ip", "addr flush", 2, "Cannot find device \"wlan0\"");
    auto service = make_service(10ms);
    testing::LogCapture logs;
    run_task(run_captive_portal_start(service));
    service.reset();
    EXPECT_EQ(logs.lines().back(),
              "ERROR vesk_node::network::captive_portal: Captive Portal: Failed to start: Cannot "
              "find device \"wlan0\"\\n");
    EXPECT_TRUE(programs_.calls("iptables").empty());
}

}  // namespace
}  // namespace vesk::network
