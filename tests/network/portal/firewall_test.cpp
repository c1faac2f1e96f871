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
namespace fs = std::filesystem;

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

// The fakes' command limit is 5 s: iptables waits for the xtables lock for half of it.
std::string w(const std::string& args) { return "-w 2 " + args; }

TEST(FirewallGatekeeper, SetupOnAFreshMachineHoldsItClosedUntilEveryRuleIsIn) {
    FakePrograms programs;
    programs.answer("iptables", "-C ", 1,
                    "iptables: Bad rule (does a matching rule exist in that chain?).");
    programs.answer("iptables", "-D ", 1,
                    "iptables: Bad rule (does a matching rule exist in that chain?).");
    programs.answer("ip6tables", "-C ", 1);
    testing::LogCapture logs;
    FirewallGatekeeper firewall("wlan1", "10.0.0.1", 9000, programs.options().commands);

    ASSERT_TRUE(run_task(firewall.setup()));

    const std::string closing = "-m comment --comment vesk-hotspot set-up -j DROP";
    // DNS is let through to the gateway only: port 53 elsewhere is no way out.
    EXPECT_EQ(programs.all_calls(),
              (Lines{
                  "iptables " + w("-I FORWARD 1 -i wlan1 " + closing),
                  "iptables " + w("-I INPUT 1 -i wlan1 -p udp --dport 5354 " + closing),
                  "iptables " + w("-I INPUT 1 -i wlan1 -p tcp --dport 5354 " + closing),
                  "ip6tables " + w("-C FORWARD -i wlan1 -j DROP"),
                  "ip6tables " + w("-I FORWARD 1 -i wlan1 -j DROP"),
                  "iptables " + w("-N vesk-hotspot"),
                  "iptables " + w("-F vesk-hotspot"),
                  "iptables " + w("-A vesk-hotspot -p udp --dport 53 -d 10.0.0.1 -j ACCEPT"),
                  "iptables " + w("-A vesk-hotspot -p tcp --dport 9000 -d 10.0.0.1 -j ACCEPT"),
                  "iptables " + w("-A vesk-hotspot -j DROP"),
                  "iptables " + w("-t nat -N vesk-hotspot"),
                  "iptables " + w("-t nat -F vesk-hotspot"),
                  "iptables " + w("-C FORWARD -i wlan1 -j vesk-hotspot"),
                  "iptables " + w("-I FORWARD 1 -i wlan1 -j vesk-hotspot"),
                  "iptables " + w("-C INPUT -i wlan1 -p udp --dport 5354 -j vesk-hotspot"),
                  "iptables " + w("-I INPUT 1 -i wlan1 -p udp --dport 5354 -j vesk-hotspot"),
                  "iptables " + w("-C INPUT -i wlan1 -p tcp --dport 5354 -j vesk-hotspot"),
                  "iptables " + w("-I INPUT 1 -i wlan1 -p tcp --dport 5354 -j vesk-hotspot"),
                  "iptables " + w("-t nat -C PREROUTING -i wlan1 -j vesk-hotspot"),
                  "iptables " + w("-t nat -I PREROUTING 1 -i wlan1 -j vesk-hotspot"),
                  "iptables " + w("-t nat -C PREROUTING -i wlan1 -p tcp --dport 80 -j DNAT "
                                  "--to-destination 10.0.0.1:9000"),
                  "iptables " + w("-t nat -A PREROUTING -i wlan1 -p tcp --dport 80 -j DNAT "
                                  "--to-destination 10.0.0.1:9000"),
                  "iptables " + w("-t nat -C POSTROUTING -o vesk0 -j MASQUERADE"),
                  "iptables " + w("-t nat -A POSTROUTING -o vesk0 -j MASQUERADE"),
                  "iptables " + w("-D FORWARD -i wlan1 " + closing),
                  "iptables " + w("-D INPUT -i wlan1 -p udp --dport 5354 " + closing),
                  "iptables " + w("-D INPUT -i wlan1 -p tcp --dport 5354 " + closing),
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
        bool jump_added = call.find(" -I ") != std::string::npos &&
                          call.find("-j vesk-hotspot") != std::string::npos;
        EXPECT_FALSE(jump_added);
        EXPECT_EQ(call.find("-A PREROUTING"), std::string::npos);
        EXPECT_EQ(call.find("-A POSTROUTING"), std::string::npos);
    }
    EXPECT_EQ(programs.calls("ip6tables"), (Lines{w("-C FORWARD -i wlan0 -j DROP")}));
}

TEST(FirewallGatekeeper, SettingsThatFailValidationRunNothing) {
    struct Case {
        std::string interface;
        std::string gateway;
        std::uint16_t port;
        std::string error;
    };
    const Case cases[] = {
        {"wlan0", "10.42.1.300", 8880,
         "captive_portal.gateway_ip \"10.42.1.300\" is not an IPv4 address"},
        {"wlan0 -j ACCEPT", "10.42.1.1", 8880,
         "captive_portal.wifi_interface \"wlan0 -j ACCEPT\" is not an interface name (1 to 15 of "
         "A-Z a-z 0-9 _ . -)"},
        {"wlan0", "10.42.1.1", 0, "captive_portal.portal_port 0 is not a port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        FakePrograms programs;
        testing::LogCapture logs;
        FirewallGatekeeper firewall(c.interface, c.gateway, c.port, programs.options().commands);
        auto done = run_task(firewall.setup());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.error);
        EXPECT_TRUE(programs.all_calls().empty());
        EXPECT_TRUE(logs.lines().empty());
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

// The rules of aa:bb:cc:dd:ee:01 in the order a grant adds them.
const Lines client_rules = {
    "-t nat vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -d 10.42.1.1 -p udp --dport 53 -j "
    "DNAT --to-destination 10.42.1.1:5354",
    "-t nat vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -d 10.42.1.1 -p tcp --dport 53 -j "
    "DNAT --to-destination 10.42.1.1:5354",
    "-t nat vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT",
    "vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT",
};

// `verb` put before the chain of `rule` (and `position` after it), with the wait.
std::string call(const std::string& verb, const std::string& rule,
                 const std::string& position = "") {
    std::string table = rule.rfind("-t nat ", 0) == 0 ? "-t nat " : "";
    std::string rest = rule.substr(table.size());
    auto space = rest.find(' ');
    std::string chain = rest.substr(0, space);
    return w(table + verb + " " + chain + (position.empty() ? "" : " " + position) +
             rest.substr(space));
}

TEST(FirewallGatekeeper, GrantAddsEachRuleOnlyWhenMissingAndTheOpeningOneLast) {
    struct Case {
        std::string name;
        bool present;
        Lines calls;
    };
    const Case cases[] = {
        {"new client",
         false,
         {call("-C", client_rules[0]), call("-I", client_rules[0], "1"), call("-C", client_rules[1]),
          call("-I", client_rules[1], "1"), call("-C", client_rules[2]), call("-A", client_rules[2]),
          call("-C", client_rules[3]), call("-I", client_rules[3], "3")}},
        {"granted before",
         true,
         {call("-C", client_rules[0]), call("-C", client_rules[1]), call("-C", client_rules[2]),
          call("-C", client_rules[3])}},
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

TEST(FirewallGatekeeper, RefusedGrantTakesBackWhatItAddedAndReturnsTheMessage) {
    FakePrograms programs;
    programs.answer("iptables", "-C ", 1);
    programs.answer("iptables", "-I vesk-hotspot 3", 1, "iptables: Index of insertion too big.");
    testing::LogCapture logs;
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
    auto granted = run_task(firewall.grant_access(mac_a));
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error().message(), "iptables: Index of insertion too big.\n");
    const auto calls = programs.calls("iptables");
    ASSERT_EQ(calls.size(), 11u);
    EXPECT_EQ(Lines(calls.end() - 3, calls.end()),
              (Lines{call("-D", client_rules[2]), call("-D", client_rules[1]),
                     call("-D", client_rules[0])}));
    EXPECT_FALSE(logs.contains("can now access"));
}

TEST(FirewallGatekeeper, RevokeClosesFirstAndFailsOnlyWhileTheClientMayStillPass) {
    struct Case {
        std::string name;
        std::string refused;  // the pattern of the delete that cannot run
        bool ok;
    };
    const Case cases[] = {
        {"nothing to remove", "", true},
        {"the filter accept is stuck", "-D vesk-hotspot", false},
        {"a nat rule is stuck", "-t nat -D vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms programs;
        if (!c.refused.empty()) {
            programs.answer("iptables", c.refused, 4, "iptables: Resource temporarily unavailable.");
        }
        programs.answer("iptables", "-D ", 1,
                        "iptables: Bad rule (does a matching rule exist in that chain?).");
        testing::LogCapture logs;
        FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
        auto revoked = run_task(firewall.revoke_access(mac_a));
        EXPECT_EQ(revoked.has_value(), c.ok);
        const auto calls = programs.calls("iptables");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), call("-D", client_rules[3]));
        EXPECT_EQ(calls.size(), c.ok ? 4u : 1u);
        EXPECT_EQ(logs.contains("access revoked"), c.ok);
        EXPECT_EQ(logs.contains("stays after the revoke"), c.name == "a nat rule is stuck");
    }
}

TEST(FirewallGatekeeper, MalformedMacRunsNothingAndLogsNothing) {
    FakePrograms programs;
    testing::LogCapture logs;
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
    for (const std::string mac : {"aa:bb:cc:dd:ee:ff -j ACCEPT", "--help", "aa:bb:cc:dd:ee:f\n"}) {
        EXPECT_FALSE(run_task(firewall.grant_access(mac)));
        EXPECT_TRUE(run_task(firewall.revoke_access(mac)));
    }
    EXPECT_TRUE(programs.calls("iptables").empty());
    EXPECT_TRUE(logs.lines().empty());
}

// The real iptables inside a network namespace this test makes and deletes.
class RealIptables : public ::testing::Test {
protected:
    void SetUp() override {
        netns_ = testing::NetNamespace::create_named("v22-fw");
        if (!netns_) GTEST_SKIP() << "needs root for ip netns";
        portal_testing::act_in(programs_, netns_->name());
    }
    std::string rules(const std::string& table) const {
        return portal_testing::rules(*netns_, table);
    }

    FakePrograms programs_;
    std::optional<testing::NetNamespace> netns_;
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
    auto revoked = co_await firewall->revoke_access("aa:bb:cc:dd:ee:02");
    EXPECT_TRUE(revoked);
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
              "-A INPUT -i wlan0 -p tcp -m tcp --dport 5354 -j vesk-hotspot\n"
              "-A INPUT -i wlan0 -p udp -m udp --dport 5354 -j vesk-hotspot\n"
              "-A FORWARD -i wlan0 -j vesk-hotspot\n"
              "-A vesk-hotspot -d 10.42.1.1/32 -p udp -m udp --dport 53 -j ACCEPT\n"
              "-A vesk-hotspot -d 10.42.1.1/32 -p tcp -m tcp --dport 8880 -j ACCEPT\n"
              "-A vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:03 -j ACCEPT\n"
              "-A vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT\n"
              "-A vesk-hotspot -j DROP\n");
    const std::string dns = " -m mac --mac-source aa:bb:cc:dd:ee:0";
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
              "-A vesk-hotspot -d 10.42.1.1/32 -p tcp" + dns + "3 -m tcp --dport 53 -j DNAT "
              "--to-destination 10.42.1.1:5354\n"
              "-A vesk-hotspot -d 10.42.1.1/32 -p udp" + dns + "3 -m udp --dport 53 -j DNAT "
              "--to-destination 10.42.1.1:5354\n"
              "-A vesk-hotspot -d 10.42.1.1/32 -p tcp" + dns + "1 -m tcp --dport 53 -j DNAT "
              "--to-destination 10.42.1.1:5354\n"
              "-A vesk-hotspot -d 10.42.1.1/32 -p udp" + dns + "1 -m udp --dport 53 -j DNAT "
              "--to-destination 10.42.1.1:5354\n"
              "-A vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT\n"
              "-A vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:03 -j ACCEPT\n");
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
    EXPECT_EQ(count("nat"), 3);  // its DNS over UDP and TCP, and its accept
    EXPECT_TRUE(run_task(firewall.revoke_access("aa:bb:cc:dd:ee:07")));
    EXPECT_EQ(count("filter"), 0);
    EXPECT_EQ(count("nat"), 0);
}

// A client behind the hotspot and an internet behind the node, with the real iptables.
class HotspotTraffic : public ::testing::Test {
protected:
    void SetUp() override {
        network_ = portal_testing::HotspotNetwork::make();
        if (!network_) GTEST_SKIP() << "needs root for ip netns";
        network_->wire(programs_);
        internet_ = portal_testing::InternetServices::start(*network_, programs_.files());
        ASSERT_TRUE(internet_);
        // The address the access point gives the interface.
        ASSERT_TRUE(testing::NetNamespace::ip(
            {"-n", network_->node().name(), "addr", "add", "10.42.1.1/24", "dev", "wlan0"}));
    }
    bool client_reaches_the_internet() const {
        return network_->client_get(portal_testing::HotspotNetwork::internet_host, 8443) ==
               "internet";
    }

    std::optional<portal_testing::HotspotNetwork> network_;
    FakePrograms programs_;
    std::unique_ptr<portal_testing::InternetServices> internet_;
};

TEST_F(HotspotTraffic, SetupRefusedAtAnyCommandLeavesAnUnpaidClientBlocked) {
    // With no rule at all the node forwards everything: the probe tells the two apart.
    ASSERT_EQ(network_->client_get(portal_testing::HotspotNetwork::internet_host, 8443, 10s),
              "internet");
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs_.options().commands);
    ASSERT_TRUE(run_task(firewall.setup()));  // the earlier run
    // Each case starts from the earlier run's rules.
    const auto& node = network_->node();
    const auto saved = programs_.files() / "earlier.rules";
    const auto saved6 = programs_.files() / "earlier6.rules";
    portal_testing::write_file(saved, portal_testing::HotspotNetwork::run_in(node, {"iptables-save"}));
    portal_testing::write_file(saved6,
                               portal_testing::HotspotNetwork::run_in(node, {"ip6tables-save"}));
    auto restore = [&] {
        return portal_testing::HotspotNetwork::run_in(
            node, {"sh", "-c", "iptables-restore < " + saved.string() + " && ip6tables-restore < " +
                                   saved6.string() + " && echo restored"}) == "restored\n";
    };
    // How many commands of each program a set-up on top of it runs.
    programs_.forget_calls();
    ASSERT_TRUE(run_task(firewall.setup()));
    const std::pair<std::string, std::size_t> programs[] = {
        {"iptables", programs_.calls("iptables").size()},
        {"ip6tables", programs_.calls("ip6tables").size()},
    };
    ASSERT_GT(programs[0].second, 10u);
    for (const auto& [program, count] : programs) {
        for (std::size_t n = 1; n <= count; ++n) {
            SCOPED_TRACE(program + " call " + std::to_string(n));
            programs_.refuse_call(program, n);
            auto done = run_task(firewall.setup());
            fs::remove(programs_.bin() / (program + ".refuse"));
            // Only creating a chain that may exist already is allowed to fail.
            const std::string refused = programs_.calls(program).at(n - 1);
            bool creates_a_chain = refused.find("-N vesk-hotspot") != std::string::npos;
            EXPECT_EQ(done.has_value(), creates_a_chain) << refused;
            EXPECT_FALSE(client_reaches_the_internet());
            ASSERT_TRUE(restore());
        }
    }
    ASSERT_TRUE(run_task(firewall.setup()));  // a later run recovers from any of them
    // And the probe does see a client with a pass, until its revoke.
    ASSERT_TRUE(run_task(firewall.grant_access(portal_testing::HotspotNetwork::client_mac)));
    EXPECT_TRUE(client_reaches_the_internet());
    ASSERT_TRUE(run_task(firewall.revoke_access(portal_testing::HotspotNetwork::client_mac)));
    EXPECT_FALSE(client_reaches_the_internet());
}

}  // namespace
}  // namespace vesk::network
