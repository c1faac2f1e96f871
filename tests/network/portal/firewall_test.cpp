#include "network/portal/firewall.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>

#include <string>
#include <vector>

#include "core/runtime.h"
#include "hotspot_fixture.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "sys/process.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using portal_testing::FakePrograms;
using Lines = std::vector<std::string>;
using vesk::testing::run_task;

const std::string mac_a = "aa:bb:cc:dd:ee:01";

TEST(IsValidMac, AcceptsSixColonSeparatedHexPairsOnly) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"aa:bb:cc:dd:ee:ff", true},   {"AA:BB:CC:DD:EE:0F", true},
        {"aa:bb:cc:dd:ee", false},     {"aa:bb:cc:dd:ee:ff:00", false},
        {"aa-bb-cc-dd-ee-ff", false},  {"aa:bb:cc:dd:ee:fg", false},
        {"aa:bb:cc:dd:ee:f", false},   {"aa:bb:cc:dd:ee:ff ", false},
        {"aa:bb:cc:dd:ee:f\n", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid_mac(c.text), c.valid);
    }
}

TEST(FirewallGatekeeper, SetupOnAFreshMachineAddsEveryRule) {
    FakePrograms programs;
    programs.answer("iptables", "-C ", 1,
                    "iptables: Bad rule (does a matching rule exist in that chain?).");
    testing::LogCapture logs;
    FirewallGatekeeper firewall("wlan1", "10.0.0.1", 9000, programs.options().commands);

    ASSERT_TRUE(run_task(firewall.setup()));

    // DNS is let through to the gateway only: port 53 elsewhere is no way out.
    EXPECT_EQ(programs.calls("iptables"),
              (Lines{
                  "-N vesk-hotspot",
                  "-F vesk-hotspot",
                  "-t nat -N vesk-hotspot",
                  "-t nat -F vesk-hotspot",
                  "-A vesk-hotspot -p udp --dport 53 -d 10.0.0.1 -j ACCEPT",
                  "-A vesk-hotspot -p tcp --dport 9000 -d 10.0.0.1 -j ACCEPT",
                  "-A vesk-hotspot -j DROP",
                  "-C FORWARD -i wlan1 -j vesk-hotspot",
                  "-I FORWARD 1 -i wlan1 -j vesk-hotspot",
                  "-t nat -C PREROUTING -i wlan1 -j vesk-hotspot",
                  "-t nat -I PREROUTING 1 -i wlan1 -j vesk-hotspot",
                  "-t nat -C PREROUTING -i wlan1 -p tcp --dport 80 -j DNAT --to-destination "
                  "10.0.0.1:9000",
                  "-t nat -A PREROUTING -i wlan1 -p tcp --dport 80 -j DNAT --to-destination "
                  "10.0.0.1:9000",
                  "-t nat -C POSTROUTING -o vesk0 -j MASQUERADE",
                  "-t nat -A POSTROUTING -o vesk0 -j MASQUERADE",
              }));
    EXPECT_EQ(
        logs.messages(),
        (Lines{"Captive Portal: Setting up firewall rules for wlan1",
               "Captive Portal: Firewall rules installed (default: DROP all hotspot traffic)"}));
}

TEST(FirewallGatekeeper, SetupAgainAddsNoSecondCopyOfTheRulesOutsideTheChains) {
    FakePrograms programs;  // every -C finds its rule
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
    ASSERT_TRUE(run_task(firewall.setup()));
    for (const auto& call : programs.calls("iptables")) {
        SCOPED_TRACE(call);
        EXPECT_EQ(call.find("FORWARD 1"), std::string::npos);
        EXPECT_EQ(call.find("PREROUTING 1"), std::string::npos);
        EXPECT_EQ(call.find("-A PREROUTING"), std::string::npos);
        EXPECT_EQ(call.find("-A POSTROUTING"), std::string::npos);
    }
    EXPECT_EQ(programs.calls("iptables").size(), 11u);
}

TEST(FirewallGatekeeper, SetupStopsAtTheFirstRequiredCommandThatFails) {
    struct Case {
        std::string name;
        std::string pattern;
        std::size_t calls;  // commands run, the failing one included
        bool ok;
    };
    const Case cases[] = {
        {"existing chains are fine", "-N vesk-hotspot", 15, true},
        {"emptying the filter chain", "-F vesk-hotspot", 2, false},
        {"emptying the nat chain", "-t nat -F vesk-hotspot", 4, false},
        {"the DROP", "-j DROP", 7, false},
        {"the jump", "-I FORWARD", 9, false},
        {"the nat jump", "-I PREROUTING", 11, false},
        {"the redirect", "-A PREROUTING", 13, false},
        {"the masquerade", "-A POSTROUTING", 15, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms programs;
        programs.answer("iptables", c.pattern, 1, "iptables: refused");
        programs.answer("iptables", "-C ", 1);
        testing::LogCapture logs;
        FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
        auto done = run_task(firewall.setup());
        EXPECT_EQ(done.has_value(), c.ok);
        if (!done) {
            EXPECT_EQ(done.error().message(), "iptables: refused\n");
        }
        EXPECT_EQ(programs.calls("iptables").size(), c.calls);
        EXPECT_EQ(logs.contains("Firewall rules installed"), c.ok);
    }
}

TEST(FirewallGatekeeper, SetupWithoutIptablesFailsWithTheSystemError) {
    FakePrograms programs;
    programs.remove("iptables");
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
    auto done = run_task(firewall.setup());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "iptables: No such file or directory (os error 2)");
}

TEST(FirewallGatekeeper, GrantAddsEachRuleOnlyWhenMissing) {
    struct Case {
        std::string name;
        bool present;
        Lines calls;
    };
    const Case cases[] = {
        {"new client",
         false,
         {"-C vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT",
          "-I vesk-hotspot 3 -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT",
          "-t nat -C vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT",
          "-t nat -I vesk-hotspot 1 -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT"}},
        {"granted before",
         true,
         {"-C vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT",
          "-t nat -C vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms programs;
        if (!c.present) programs.answer("iptables", "-C ", 1);
        testing::LogCapture logs;
        FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
        ASSERT_TRUE(run_task(firewall.grant_access(mac_a)));
        EXPECT_EQ(programs.calls("iptables"), c.calls);
        EXPECT_EQ(logs.messages(),
                  (Lines{"Captive Portal: Granting access to MAC aa:bb:cc:dd:ee:01",
                         "Captive Portal: MAC aa:bb:cc:dd:ee:01 can now access the internet via "
                         "mesh"}));
    }
}

TEST(FirewallGatekeeper, RefusedGrantReturnsTheProgramsMessageAndStops) {
    FakePrograms programs;
    programs.answer("iptables", "-C ", 1);
    programs.answer("iptables", "-I vesk-hotspot", 1, "iptables: Index of insertion too big.");
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
    auto granted = run_task(firewall.grant_access(mac_a));
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error().message(), "iptables: Index of insertion too big.\n");
    EXPECT_EQ(programs.calls("iptables").size(), 2u);  // no nat rule after the refusal
}

TEST(FirewallGatekeeper, RevokeDeletesBothRulesAndReportsNothing) {
    FakePrograms programs;
    programs.answer("iptables", "-D ", 1,
                    "iptables: Bad rule (does a matching rule exist in that chain?).");
    testing::LogCapture logs;
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
    run_task(firewall.revoke_access(mac_a));
    EXPECT_EQ(programs.calls("iptables"),
              (Lines{"-D vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT",
                     "-t nat -D vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT"}));
    auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 4u);  // two warnings from the missing rules between the lines
    EXPECT_EQ(messages.front(), "Captive Portal: Revoking access for MAC aa:bb:cc:dd:ee:01");
    EXPECT_EQ(messages.back(), "Captive Portal: MAC aa:bb:cc:dd:ee:01 access revoked");
}

TEST(FirewallGatekeeper, MalformedMacRunsNothingAndLogsNothing) {
    FakePrograms programs;
    testing::LogCapture logs;
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
    for (const std::string mac : {"aa:bb:cc:dd:ee:ff -j ACCEPT", "--help", "aa:bb:cc:dd:ee:f\n"}) {
        EXPECT_FALSE(run_task(firewall.grant_access(mac)));
        run_task(firewall.revoke_access(mac));
    }
    EXPECT_TRUE(programs.calls("iptables").empty());
    EXPECT_TRUE(logs.lines().empty());
}

// The real iptables inside a network namespace this test makes and deletes.
class RealIptables : public ::testing::Test {
protected:
    void SetUp() override {
        netns_ = portal_testing::TestNetns::make("v22-fw");
        if (!netns_) GTEST_SKIP() << "needs root for ip netns";
        portal_testing::write_file(
            programs_.bin() / "iptables",
            "#!/bin/sh\nexec ip netns exec " + netns_->name() + " iptables \"$@\"\n");
    }
    std::string rules(const std::string& table) const { return netns_->rules(table); }

    FakePrograms programs_;
    std::optional<portal_testing::TestNetns> netns_;
};

asio::awaitable<void> restart_grant_and_revoke(FirewallGatekeeper* firewall) {
    auto first = co_await firewall->setup();
    EXPECT_TRUE(first);
    auto before_restart = co_await firewall->grant_access("aa:bb:cc:dd:ee:09");
    EXPECT_TRUE(before_restart);
    auto second = co_await firewall->setup();  // a restart of the node
    EXPECT_TRUE(second);
    for (const std::string mac :
         {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:03", "aa:bb:cc:dd:ee:01"}) {
        auto granted = co_await firewall->grant_access(mac);
        EXPECT_TRUE(granted);
    }
    co_await firewall->revoke_access("aa:bb:cc:dd:ee:02");
}

TEST_F(RealIptables, RestartsGrantsAndRevokesLeaveExactlyOneRuleEach) {
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs_.options().commands);
    run_task(restart_grant_and_revoke(&firewall));

    // The grant before the restart is gone from both tables.
    EXPECT_EQ(rules("filter"),
              "-P INPUT ACCEPT\n"
              "-P FORWARD ACCEPT\n"
              "-P OUTPUT ACCEPT\n"
              "-N vesk-hotspot\n"
              "-A FORWARD -i wlan0 -j vesk-hotspot\n"
              "-A vesk-hotspot -d 10.42.1.1/32 -p udp -m udp --dport 53 -j ACCEPT\n"
              "-A vesk-hotspot -d 10.42.1.1/32 -p tcp -m tcp --dport 8880 -j ACCEPT\n"
              "-A vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:03 -j ACCEPT\n"
              "-A vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT\n"
              "-A vesk-hotspot -j DROP\n");
    EXPECT_EQ(rules("nat"),
              "-P PREROUTING ACCEPT\n"
              "-P INPUT ACCEPT\n"
              "-P OUTPUT ACCEPT\n"
              "-P POSTROUTING ACCEPT\n"
              "-N vesk-hotspot\n"
              "-A PREROUTING -i wlan0 -j vesk-hotspot\n"
              "-A PREROUTING -i wlan0 -p tcp -m tcp --dport 80 -j DNAT --to-destination "
              "10.42.1.1:8880\n"
              "-A POSTROUTING -o vesk0 -j MASQUERADE\n"
              "-A vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:03 -j ACCEPT\n"
              "-A vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT\n");
}

asio::awaitable<void> grant_one(FirewallGatekeeper* firewall, std::atomic<int>* done) {
    auto granted = co_await firewall->grant_access("aa:bb:cc:dd:ee:07");
    EXPECT_TRUE(granted);
    ++*done;
}

asio::awaitable<void> grant_in_parallel(FirewallGatekeeper* firewall, int count,
                                        std::atomic<int>* done) {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < count; ++i) core::spawn(executor, "grant", grant_one(firewall, done));
}

TEST_F(RealIptables, ParallelGrantsOfOneMacLeaveOneRuleThatOneRevokeRemoves) {
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs_.options().commands);
    ASSERT_TRUE(run_task(firewall.setup()));
    std::atomic<int> finished = 0;
    run_task(grant_in_parallel(&firewall, 8, &finished), 8);
    EXPECT_EQ(finished, 8);
    const std::string rule = "--mac-source aa:bb:cc:dd:ee:07";
    auto count = [&](const std::string& table) {
        const std::string text = rules(table);
        int n = 0;
        for (auto at = text.find(rule); at != std::string::npos; at = text.find(rule, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("filter"), 1);
    EXPECT_EQ(count("nat"), 1);
    run_task(firewall.revoke_access("aa:bb:cc:dd:ee:07"));
    EXPECT_EQ(count("filter"), 0);
    EXPECT_EQ(count("nat"), 0);
}

}  // namespace
}  // namespace vesk::network
