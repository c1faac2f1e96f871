/*
 * Checks how a hotspot gatekeeper turns set-up, grants and revokes into iptables, ip6tables and
 * conntrack commands, at three depths. The first tests put fake programs in place of the real
 * ones, script their exit codes and compare the recorded command lines, so order matters as much
 * as content. The next group runs the real iptables in a network namespace and compares the rule
 * listings it leaves. The last group wires a client, the node and an internet together and probes
 * what gets through. Gatekeeper calls are coroutines that run_task drives to their end, and a
 * grant or revoke works on the chains a set-up has made.
 */
#include "network/portal/firewall.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>

#include <string>
#include <vector>

#include "core/runtime.h"
#include "hotspot_fixture.h"
#include "support/eventually.h"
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

// The client of most tests with fake programs. client_rules below spells out the same address, so
// the two have to change together.
const std::string mac_a = "aa:bb:cc:dd:ee:01";

TEST(IsValidMac, AcceptsSixColonSeparatedHexPairsOnly) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Three of the refused texts are 17 characters long, just like a valid address: the one with
    // dashes, the one ending in "fg" and the one whose last digit is a newline. A check of the
    // length alone would let them through.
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

// The expected list has a strict shape: closing DROP rules go in first, then the chains are
// emptied and filled, the jumps to them are put in front, old flows are deleted, and the closing
// rules come out again. An emptied chain decides nothing, so without the closing rules a packet
// sent into it would return and fall through to whatever follows in FORWARD or INPUT.
TEST(FirewallGatekeeper, SetupOnAFreshMachineHoldsItClosedUntilEveryRuleIsIn) {
    FakePrograms programs;
    // Status 1 is how iptables says that a rule is not there. For -C it means the rule has to be
    // inserted; for -D it means there was nothing to move, and the set-up must carry on.
    programs.answer("iptables", "-C ", 1,
                    "iptables: Bad rule (does a matching rule exist in that chain?).");
    programs.answer("iptables", "-D ", 1,
                    "iptables: Bad rule (does a matching rule exist in that chain?).");
    programs.answer("ip6tables", "-C ", 1);
    programs.answer("ip6tables", "-D ", 1);
    testing::LogCapture logs;
    FirewallGatekeeper firewall("wlan1", "10.0.0.1", 9000, programs.options().commands);

    ASSERT_TRUE(run_task(firewall.setup()));

    // The comment text "vesk-hotspot set-up" is a single argument, but the recorded calls show
    // arguments joined by spaces, so no quotes appear here. The listings of the real iptables
    // further down do show them.
    const std::string closing = "-m comment --comment vesk-hotspot set-up -j DROP";
    // DNS is let through to the gateway only: port 53 elsewhere is no way out. Every rule
    // outside the node's chains is moved to the front of its chain; a closing rule is added
    // only where none stands.
    EXPECT_EQ(programs.all_calls(),
              (Lines{
                  "iptables " + w("-C FORWARD -i wlan1 " + closing),
                  "iptables " + w("-I FORWARD 1 -i wlan1 " + closing),
                  "iptables " + w("-C FORWARD -o wlan1 " + closing),
                  "iptables " + w("-I FORWARD 1 -o wlan1 " + closing),
                  "iptables " + w("-C INPUT -i wlan1 -p udp --dport 54 " + closing),
                  "iptables " + w("-I INPUT 1 -i wlan1 -p udp --dport 54 " + closing),
                  "iptables " + w("-C INPUT -i wlan1 -p tcp --dport 54 " + closing),
                  "iptables " + w("-I INPUT 1 -i wlan1 -p tcp --dport 54 " + closing),
                  "ip6tables " + w("-C FORWARD -i wlan1 " + closing),
                  "ip6tables " + w("-I FORWARD 1 -i wlan1 " + closing),
                  "ip6tables " + w("-D FORWARD -i wlan1 -j DROP"),
                  "ip6tables " + w("-I FORWARD 1 -i wlan1 -j DROP"),
                  "iptables " + w("-N vesk-hotspot"),
                  "iptables " + w("-F vesk-hotspot"),
                  "iptables " + w("-A vesk-hotspot -p udp --dport 53 -d 10.0.0.1 -j ACCEPT"),
                  "iptables " + w("-A vesk-hotspot -p tcp --dport 9000 -d 10.0.0.1 -j ACCEPT"),
                  "iptables " + w("-A vesk-hotspot -o wlan1 -m connmark --mark "
                                  "0x40000000/0x40000000 -j ACCEPT"),
                  "iptables " + w("-A vesk-hotspot -j DROP"),
                  "iptables " + w("-t nat -N vesk-hotspot"),
                  "iptables " + w("-t nat -F vesk-hotspot"),
                  "iptables " + w("-t nat -A vesk-hotspot -p tcp --dport 80 -j DNAT "
                                  "--to-destination 10.0.0.1:9000"),
                  "iptables " + w("-D FORWARD -i wlan1 -j vesk-hotspot"),
                  "iptables " + w("-I FORWARD 1 -i wlan1 -j vesk-hotspot"),
                  "iptables " + w("-D FORWARD -o wlan1 -j vesk-hotspot"),
                  "iptables " + w("-I FORWARD 1 -o wlan1 -j vesk-hotspot"),
                  "iptables " + w("-D INPUT -i wlan1 -p udp --dport 54 -j vesk-hotspot"),
                  "iptables " + w("-I INPUT 1 -i wlan1 -p udp --dport 54 -j vesk-hotspot"),
                  "iptables " + w("-D INPUT -i wlan1 -p tcp --dport 54 -j vesk-hotspot"),
                  "iptables " + w("-I INPUT 1 -i wlan1 -p tcp --dport 54 -j vesk-hotspot"),
                  "iptables " + w("-t nat -D PREROUTING -i wlan1 -j vesk-hotspot"),
                  "iptables " + w("-t nat -I PREROUTING 1 -i wlan1 -j vesk-hotspot"),
                  "iptables " + w("-t nat -C POSTROUTING -o vesk0 -j MASQUERADE"),
                  "iptables " + w("-t nat -A POSTROUTING -o vesk0 -j MASQUERADE"),
                  // No pass outlives a start: nor do the flows of clients that had one.
                  "conntrack -D --mark 0x40000000/0x40000000",
                  "iptables " + w("-D FORWARD -i wlan1 " + closing),
                  "iptables " + w("-D FORWARD -o wlan1 " + closing),
                  "iptables " + w("-D INPUT -i wlan1 -p udp --dport 54 " + closing),
                  "iptables " + w("-D INPUT -i wlan1 -p tcp --dport 54 " + closing),
                  "ip6tables " + w("-D FORWARD -i wlan1 " + closing),
                  // What the node's chains look like now, for the checks that follow.
                  "iptables " + w("-S vesk-hotspot"),
                  "iptables " + w("-t nat -S vesk-hotspot"),
              }));
    // The failed deletes leave no trace in the log: on a fresh machine a missing rule is the
    // normal state and no cause for a warning.
    EXPECT_EQ(
        logs.messages(),
        (Lines{"Captive Portal: Setting up firewall rules for wlan1",
               "Captive Portal: Firewall rules installed (default: DROP all hotspot traffic)"}));
}

// Until the chain is emptied it still holds the accepts of clients from an earlier run, so a
// set-up that stops by then puts a DROP at the head of the chain. Once the chain has been emptied
// those accepts are gone and the closing rules already stand, so no such rule is added.
TEST(FirewallGatekeeper, SetupThatFailsBeforeEmptyingTheChainSealsTheEarlierOne) {
    struct Case {
        std::string name;
        std::string program;
        std::string refused;
        // Whether the last iptables command is the one that puts a DROP first in the node's chain.
        bool sealed;
    };
    const Case cases[] = {
        {"first closing rule", "iptables", "-I FORWARD 1 -i wlan0 -m comment", true},
        {"IPv6 closing rule", "ip6tables", "-I FORWARD 1 -i wlan0 -m comment", true},
        {"emptying the chain", "iptables", "-F vesk-hotspot", true},
        {"after emptying it", "iptables", "-A vesk-hotspot -j DROP", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms programs;
        programs.answer(c.program, c.refused, 4, "refused");
        // The checks have to report the closing rules as missing. If -C succeeded, the set-up
        // would skip the -I commands that the first two cases refuse, and those cases would refuse
        // nothing.
        programs.answer("iptables", "-C ", 1);
        programs.answer("ip6tables", "-C ", 1);
        FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
        auto done = run_task(firewall.setup());
        ASSERT_FALSE(done);
        // The error is what the program printed, with its final newline, rather than a text made
        // up from the exit status 4.
        EXPECT_EQ(done.error().message(), "refused\n");
        const auto calls = programs.calls("iptables");
        ASSERT_FALSE(calls.empty());
        // Comparing the two truth values tests both directions: the sealing rule must be the last
        // call where it is due, and must not be where it is not. Just the iptables calls are
        // looked at, so the case in which ip6tables is refused is judged by the same rule.
        EXPECT_EQ(
            calls.back() == w("-I vesk-hotspot 1 -m comment --comment vesk-hotspot set-up -j DROP"),
            c.sealed)
            << calls.back();
    }
}

// Each case spoils a single setting, so the message shows which check stopped it. Validation comes
// before the first command and before the first log line: a bad setting must not leave a
// half-built firewall behind or suggest in the log that one was begun.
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

// A program that cannot be started has no exit status or output to report, so the error is built
// from its name and the system's error number, here 2 for a missing file.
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
    "DNAT --to-destination 10.42.1.1:54",
    "-t nat vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -d 10.42.1.1 -p tcp --dport 53 -j "
    "DNAT --to-destination 10.42.1.1:54",
    "-t nat vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 ! -d 10.42.1.1 -p tcp --dport 80 -j "
    "ACCEPT",
    "-t nat vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j CONNMARK --set-xmark "
    "0x40000000/0x40000000",
    "vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT",
};

// `verb` put before the chain of `rule` (and `position` after it), with the wait.
std::string call(const std::string& verb, const std::string& rule,
                 const std::string& position = "") {
    // rfind with position 0 can match at the start alone, which makes it a test for a prefix.
    // Rules without "-t nat " belong to the filter table and get an empty prefix, so the text
    // after it starts with the chain name in both cases.
    std::string table = rule.rfind("-t nat ", 0) == 0 ? "-t nat " : "";
    std::string rest = rule.substr(table.size());
    auto space = rest.find(' ');
    std::string chain = rest.substr(0, space);
    // The tail still begins with its space, so none is added before it. With "-I", the last of
    // client_rules and "3" the result is "-w 2 -I vesk-hotspot 3 -m mac --mac-source
    // aa:bb:cc:dd:ee:01 -j ACCEPT". A rule needs some text after its chain name: with no space
    // found, substr would throw.
    return w(table + verb + " " + chain + (position.empty() ? "" : " " + position) +
             rest.substr(space));
}

// The filter accept comes last because it is what lets the client out: a grant that stops earlier
// leaves the client blocked. It goes to position 3, behind the two accepts for DNS and the portal
// and in front of the final DROP. The nat rules go to position 1, in front of the redirect of port
// 80 to the portal, which would otherwise catch the client's web traffic first.
TEST(FirewallGatekeeper, GrantAddsEachRuleOnlyWhenMissingAndTheOpeningOneLast) {
    struct Case {
        std::string name;
        bool present;
        Lines calls;
    };
    const Case cases[] = {
        {"new client",
         false,
         {call("-C", client_rules[0]), call("-I", client_rules[0], "1"),
          call("-C", client_rules[1]), call("-I", client_rules[1], "1"),
          call("-C", client_rules[2]), call("-I", client_rules[2], "1"),
          call("-C", client_rules[3]), call("-I", client_rules[3], "1"),
          call("-C", client_rules[4]), call("-I", client_rules[4], "3")}},
        {"granted before",
         true,
         {call("-C", client_rules[0]), call("-C", client_rules[1]), call("-C", client_rules[2]),
          call("-C", client_rules[3]), call("-C", client_rules[4])}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms programs;
        // Without this answer the fake -C succeeds, which stands for a rule already in place, and
        // no insert may follow.
        if (!c.present) programs.answer("iptables", "-C ", 1);
        testing::LogCapture logs;
        FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
        ASSERT_TRUE(run_task(firewall.grant_access(mac_a)));
        EXPECT_EQ(programs.calls("iptables"), c.calls);
        // Both cases log the same two lines: granting a client again is an ordinary success.
        EXPECT_EQ(logs.messages(),
                  (Lines{"Captive Portal: Granting access to MAC aa:bb:cc:dd:ee:01",
                         "Captive Portal: MAC aa:bb:cc:dd:ee:01 can now access the internet via "
                         "mesh"}));
    }
}

// The last insert is refused after the four nat rules are in, so there is something to undo. The
// deletes run in the reverse order of the grant, which takes the filter accept away first and
// closes the way out before any tidying up.
TEST(FirewallGatekeeper, RefusedGrantTakesBackEveryRuleOfItsMacAndReturnsTheMessage) {
    struct Case {
        std::string name;
        std::string stuck;  // a delete that cannot run, empty for none
        // Whether the caller must be told that the client may still get through. That depends on
        // the filter accept alone: a nat rule that stays behind lets nobody pass the final DROP.
        bool left_open;
        // How many -D commands follow the failed insert. If the first one, for the filter accept,
        // is stuck, the undoing stops there; a stuck nat rule does not keep the remaining ones
        // from being tried.
        std::size_t deletes;
    };
    const Case cases[] = {
        // The refused command itself is taken back too: it may have done its work.
        {"every rule taken back", "", false, 5},
        {"the filter accept stays", "-D vesk-hotspot -m mac", true, 1},
        {"a nat rule stays", "-t nat -D vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 !",
         false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms programs;
        // Registered ahead of the general answers. Status 4 stands for a command that could not do
        // its work, unlike status 1 on a delete, which can simply mean that no such rule exists.
        if (!c.stuck.empty()) programs.answer("iptables", c.stuck, 4, "iptables: stuck.");
        programs.answer("iptables", "-C ", 1);
        programs.answer("iptables", "-I vesk-hotspot 3", 1,
                        "iptables: Index of insertion too big.");
        testing::LogCapture logs;
        FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
        auto granted = run_task(firewall.grant_access(mac_a));
        ASSERT_FALSE(granted);
        // The caller gets the reason the grant failed, not the "stuck" message of a delete that
        // failed while undoing it.
        EXPECT_EQ(granted.error().error.message(), "iptables: Index of insertion too big.\n");
        EXPECT_EQ(granted.error().left_open.has_value(), c.left_open);
        const auto calls = programs.calls("iptables");
        // Five rules with a check and an insert each make 10 calls, the last of them the refused
        // insert. Anything beyond those is the undoing: 15 calls in all when five deletes run, 11
        // when the first one is stuck.
        ASSERT_EQ(calls.size(), 10u + c.deletes);
        const Lines deletes = {call("-D", client_rules[4]), call("-D", client_rules[3]),
                               call("-D", client_rules[2]), call("-D", client_rules[1]),
                               call("-D", client_rules[0])};
        EXPECT_EQ(Lines(calls.begin() + 10, calls.end()),
                  Lines(deletes.begin(), deletes.begin() + static_cast<long>(c.deletes)));
        EXPECT_FALSE(logs.contains("can now access"));
        EXPECT_EQ(logs.contains("may still pass after the failed grant"), c.left_open);
    }
}

// The filter accept is deleted first and decides the result. If it cannot be removed, the revoke
// fails after that one command. If it is gone, the client is shut out, so a nat rule that stays is
// merely logged and the other deletes still run.
TEST(FirewallGatekeeper, RevokeClosesFirstAndFailsOnlyWhileTheClientMayStillPass) {
    struct Case {
        std::string name;
        std::string refused;  // the pattern of the delete that cannot run
        bool ok;
    };
    const Case cases[] = {
        {"nothing to remove", "", true},
        {"the filter accept is stuck", "-D vesk-hotspot", false},
        {"a nat rule is stuck", "-t nat -D vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 !",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms programs;
        // The specific answer is registered before the general "-D " one. Both patterns match the
        // refused command, and the case counts on the specific one being used.
        if (!c.refused.empty()) {
            programs.answer("iptables", c.refused, 4,
                            "iptables: Resource temporarily unavailable.");
        }
        // For a revoke, a rule that is not there is as good as a deleted one, so the first case
        // succeeds although each of its deletes returns 1.
        programs.answer("iptables", "-D ", 1,
                        "iptables: Bad rule (does a matching rule exist in that chain?).");
        testing::LogCapture logs;
        FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
        auto revoked = run_task(firewall.revoke_access(mac_a));
        EXPECT_EQ(revoked.has_value(), c.ok);
        const auto calls = programs.calls("iptables");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), call("-D", client_rules[4]));
        // Five deletes for the five rules of a grant, or a single one when the filter accept
        // cannot be removed.
        EXPECT_EQ(calls.size(), c.ok ? 5u : 1u);
        EXPECT_EQ(logs.contains("access revoked"), c.ok);
        EXPECT_EQ(logs.contains("stays after the revoke"), c.name == "a nat rule is stuck");
    }
}

TEST(FirewallGatekeeper, RevokeEndsTheTrackedFlowsOfEachAddressOrSaysWhyNot) {
    struct Case {
        std::string name;
        std::string answer;  // how conntrack ends ("STATUS<TAB>MESSAGE"), empty for success
        std::string left;    // what the revoke says is left, empty for nothing
    };
    // conntrack also ends with status 1 when it finds nothing to delete, so the status alone
    // cannot tell that from a real failure. Two cases below return 1 and differ in their text
    // alone: this one counts as success, "Operation failed" does not.
    const std::string none =
        "conntrack v1.4.7 (conntrack-tools): 0 flow entries have been deleted.";
    const Case cases[] = {
        {"flows deleted", "", ""},
        {"no flows to delete", "1\t" + none, ""},
        {"no access to the table",
         "1\tconntrack v1.4.7 (conntrack-tools): Operation failed: "
         "Operation not permitted",
         "conntrack -D --orig-src 10.42.1.50: conntrack v1.4.7 (conntrack-tools): Operation "
         "failed: Operation not permitted"},
        {"killed", "137\t", "conntrack -D --orig-src 10.42.1.50: exit status 137"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms programs;
        if (!c.answer.empty()) {
            // Splits at the tab: "137\t" gives status 137 and an empty message. With no text to
            // quote, the revoke has to describe the failure by its exit status.
            auto tab = c.answer.find('\t');
            programs.answer("conntrack", "-D", std::stoi(c.answer.substr(0, tab)),
                            c.answer.substr(tab + 1));
        }
        testing::LogCapture logs;
        FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
        // Addresses come from the pass, the leases and the neighbours: each once, and no
        // text that is not an address reaches the command.
        auto revoked = run_task(firewall.revoke_access(
            mac_a, {"10.42.1.50", "unknown", "10.42.1.51", "10.42.1.50", "-F"}));
        // Flows that cannot be ended do not make the revoke fail, as the rules are gone by then.
        // They are reported beside the success, in flows_left.
        ASSERT_TRUE(revoked);
        if (c.left.empty()) {
            EXPECT_FALSE(revoked->flows_left);
            EXPECT_EQ(programs.calls("conntrack"),
                      (Lines{"-D --orig-src 10.42.1.50", "-D --orig-dst 10.42.1.50",
                             "-D --orig-src 10.42.1.51", "-D --orig-dst 10.42.1.51"}));
            EXPECT_TRUE(logs.contains("Captive Portal: MAC aa:bb:cc:dd:ee:01 access revoked"));
        } else {
            ASSERT_TRUE(revoked->flows_left);
            // The scripted answer fits each conntrack delete, yet the message names the source
            // delete of the first address: the first failure is the one reported.
            EXPECT_EQ(revoked->flows_left->message(), c.left);
            EXPECT_TRUE(
                logs.contains("Captive Portal: MAC aa:bb:cc:dd:ee:01 access revoked, but "
                              "its open connections could not be ended: " +
                              c.left));
        }
    }
}

// The two operations differ on purpose in their result: a grant for a malformed address is an
// error, while a revoke succeeds, because no grant can exist for such an address and there is
// nothing to take back.
TEST(FirewallGatekeeper, MalformedMacRunsNothingAndLogsNothing) {
    FakePrograms programs;
    testing::LogCapture logs;
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs.options().commands);
    for (const std::string mac : {"aa:bb:cc:dd:ee:ff -j ACCEPT", "--help", "aa:bb:cc:dd:ee:f\n"}) {
        EXPECT_FALSE(run_task(firewall.grant_access(mac)).has_value());
        EXPECT_TRUE(run_task(firewall.revoke_access(mac)));
    }
    EXPECT_TRUE(programs.calls("iptables").empty());
    EXPECT_TRUE(logs.lines().empty());
}

// The real iptables inside a network namespace this test makes and deletes.
class RealIptables : public ::testing::Test {
protected:
    // When SetUp skips, gtest does not run the test body, so the tests can use netns_ without
    // checking it.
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

// Leaves clients 01 and 03 with a pass. 09 was granted before the second set-up, which empties the
// chains; 02 is revoked; the second grant of 01 finds its rules in place. The checks are EXPECT
// because an ASSERT contains a plain return statement, which a coroutine may not have.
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
              "-A INPUT -i wlan0 -p tcp -m tcp --dport 54 -j vesk-hotspot\n"
              "-A INPUT -i wlan0 -p udp -m udp --dport 54 -j vesk-hotspot\n"
              "-A FORWARD -o wlan0 -j vesk-hotspot\n"
              "-A FORWARD -i wlan0 -j vesk-hotspot\n"
              "-A vesk-hotspot -d 10.42.1.1/32 -p udp -m udp --dport 53 -j ACCEPT\n"
              "-A vesk-hotspot -d 10.42.1.1/32 -p tcp -m tcp --dport 8880 -j ACCEPT\n"
              "-A vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:03 -j ACCEPT\n"
              "-A vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:01 -j ACCEPT\n"
              "-A vesk-hotspot -o wlan0 -m connmark --mark 0x40000000/0x40000000 -j ACCEPT\n"
              "-A vesk-hotspot -j DROP\n");
    // The splash redirect lives in the node's chain, behind the rules of granted clients.
    auto client = [](const std::string& mac) {
        // The nat rules of a client read in reverse of the order in which they were added, as each
        // was inserted at position 1. The mark is therefore on top; CONNMARK does not end the walk
        // through the chain, so the packet goes on to the rules below. The mark stays with the
        // connection and is what the filter chain's connmark accept looks for on packets going
        // back out to wlan0.
        const std::string from = " -m mac --mac-source " + mac;
        return "-A vesk-hotspot" + from +
               " -j CONNMARK --set-xmark 0x40000000/0x40000000\n"
               "-A vesk-hotspot ! -d 10.42.1.1/32 -p tcp" +
               from +
               " -m tcp --dport 80 -j ACCEPT\n"
               "-A vesk-hotspot -d 10.42.1.1/32 -p tcp" +
               from +
               " -m tcp --dport 53 -j DNAT --to-destination 10.42.1.1:54\n"
               "-A vesk-hotspot -d 10.42.1.1/32 -p udp" +
               from + " -m udp --dport 53 -j DNAT --to-destination 10.42.1.1:54\n";
    };
    EXPECT_EQ(rules("nat"),
              "-P PREROUTING ACCEPT\n"
              "-P INPUT ACCEPT\n"
              "-P OUTPUT ACCEPT\n"
              "-P POSTROUTING ACCEPT\n"
              "-N vesk-hotspot\n"
              "-A PREROUTING -i wlan0 -j vesk-hotspot\n"
              "-A POSTROUTING -o vesk0 -j MASQUERADE\n" +
                  client("aa:bb:cc:dd:ee:03") + client("aa:bb:cc:dd:ee:01") +
                  "-A vesk-hotspot -p tcp -m tcp --dport 80 -j DNAT --to-destination "
                  "10.42.1.1:8880\n");
}

// What check_and_renew hands back to its test. An empty found or after means that the check saw
// nothing wrong with the rules.
struct Renewed {
    std::optional<std::string> found;  // what the check found before the renewal
    bool renewed = false;
    std::optional<std::string> after;  // and after it
};

// 03 is granted before 01, so 01 ends up above it in the chains. check_and_renew lists the passes
// in that same order, and the test compares whole listings, in which order counts.
asio::awaitable<void> grant_two(FirewallGatekeeper* firewall) {
    EXPECT_TRUE(co_await firewall->setup());
    EXPECT_TRUE(co_await firewall->grant_access("aa:bb:cc:dd:ee:03"));
    EXPECT_TRUE(co_await firewall->grant_access("aa:bb:cc:dd:ee:01"));
}

// Checks, renews and checks again within one task. A check that cannot run is told apart from one
// that finds nothing: the outer result fails an expectation, the inner optional stays empty.
asio::awaitable<void> check_and_renew(FirewallGatekeeper* firewall, Renewed* out) {
    auto found = co_await firewall->check_standing();
    EXPECT_TRUE(found);
    if (found) out->found = *found;
    const std::vector<std::string> passes{"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:03"};
    auto renewed = co_await firewall->renew(passes);
    out->renewed = renewed.has_value();
    auto after = co_await firewall->check_standing();
    EXPECT_TRUE(after);
    if (after) out->after = *after;
}

TEST_F(RealIptables, ARenewalPutsBackWhatOthersChangedAndLeavesTheirRulesBehindIt) {
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs_.options().commands);
    run_task(grant_two(&firewall));
    // The listings before anyone interferes are the measure for the result: nat must come back
    // exactly, filter with the foreign rules added behind the node's.
    const std::string filter = rules("filter");
    const std::string nat = rules("nat");
    // Rules put first by other programs, a second copy of a jump, a rule slipped into the
    // node's nat chain and a grant taken out of its filter chain.
    for (const std::string change :
         {"iptables -w -I FORWARD 1 -j ACCEPT", "iptables -w -A FORWARD -i wlan0 -j vesk-hotspot",
          "iptables -w -I INPUT 1 -j ACCEPT", "iptables -w -t nat -I vesk-hotspot 1 -j ACCEPT",
          "iptables -w -D vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:03 -j ACCEPT",
          "ip6tables -w -I FORWARD 1 -j ACCEPT"}) {
        // iptables prints nothing when it succeeds, so "echo ok" after && supplies the output that
        // proves the change was made.
        ASSERT_NE(
            portal_testing::HotspotNetwork::run_in(*netns_, {"sh", "-c", change + " && echo ok"}),
            "")
            << change;
    }
    // The set-up and the grants ran commands too. Forgetting them makes the counts below those of
    // the renewal and the checks around it.
    programs_.forget_calls();
    Renewed renewal;
    run_task(check_and_renew(&firewall, &renewal));
    // Both IPv4 tables were changed as well, but the check reports a single finding, and here that
    // is the one for IPv6.
    EXPECT_EQ(renewal.found,
              "ip6tables chain FORWARD of table filter does not start with the node's rules");
    EXPECT_TRUE(renewal.renewed);
    EXPECT_EQ(renewal.after, std::nullopt);

    // One batch a program; the other programs' rules stay, behind the node's.
    EXPECT_EQ(programs_.calls("iptables-restore").size(), 1u);
    EXPECT_EQ(programs_.calls("ip6tables-restore").size(), 1u);
    std::string expected = filter;
    // Builds the expected text by putting a foreign rule right after the last jump of its chain.
    // The second copy of the FORWARD jump is not added, since the renewal must remove it. A
    // failing ASSERT_NE leaves just this lambda; the comparison afterwards then fails as well.
    auto behind = [&expected](const std::string& line, const std::string& added) {
        auto at = expected.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        expected.insert(at + line.size(), added);
    };
    behind("-A INPUT -i wlan0 -p udp -m udp --dport 54 -j vesk-hotspot\n", "-A INPUT -j ACCEPT\n");
    behind("-A FORWARD -i wlan0 -j vesk-hotspot\n", "-A FORWARD -j ACCEPT\n");
    EXPECT_EQ(rules("filter"), expected);
    EXPECT_EQ(rules("nat"), nat);
    // Asks ip6tables itself, inside the namespace. The plain DROP for wlan0 has to stand before
    // the foreign ACCEPT, or IPv6 from the hotspot would be forwarded past the portal.
    const std::vector<std::string> six{"ip",        "netns", "exec",   netns_->name(),
                                       "ip6tables", "-S",    "FORWARD"};
    auto listed = sys::run_process(six, std::chrono::seconds(10));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->stdout_text,
              "-P FORWARD ACCEPT\n-A FORWARD -i wlan0 -j DROP\n-A FORWARD -j ACCEPT\n");
}

// How many lines of `text` hold `part`.
std::size_t count_of(const std::string& text, const std::string& part) {
    // Counts lines, not occurrences: a line that holds the part twice adds one.
    std::size_t n = 0;
    for (const auto& line : portal_testing::lines_of(text)) {
        if (line.find(part) != std::string::npos) ++n;
    }
    return n;
}

// A failed set-up leaves its closing rules standing to keep the hotspot shut. The next attempt
// must find and reuse them, or they would pile up with each retry, and the set-up that finally
// succeeds must remove them.
TEST_F(RealIptables, SetUpsThatCannotFinishAddNothingTheyFindAndALaterOneSucceeds) {
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs_.options().commands);
    ASSERT_TRUE(run_task(firewall.setup()));  // the earlier run, with a client
    ASSERT_TRUE(run_task(firewall.grant_access(mac_a)));
    // IPv6 is there, but ip6tables cannot be used.
    programs_.answer("ip6tables", "FORWARD", 3,
                     "ip6tables: can't initialize ip6tables table `filter': Address family not "
                     "supported by protocol");
    // Each attempt puts the IPv4 closing rules in place and then fails at the first ip6tables
    // command, before the chain is emptied. After three of them there must still be one copy of
    // each closing rule and one sealing rule in the node's chain.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(run_task(firewall.setup()));
    }
    // iptables lists a comment that contains a space in quotes, so the expected text needs them.
    const std::string tag = "--comment \"vesk-hotspot set-up\" -j DROP";
    const std::string filter = rules("filter");
    for (const std::string& rule : std::vector<std::string>{
             "-A FORWARD -i wlan0 -m comment " + tag, "-A FORWARD -o wlan0 -m comment " + tag,
             "-A INPUT -i wlan0 -p udp -m udp --dport 54 -m comment " + tag,
             "-A INPUT -i wlan0 -p tcp -m tcp --dport 54 -m comment " + tag,
             "-A vesk-hotspot -m comment " + tag}) {
        EXPECT_EQ(count_of(filter, rule), 1u) << rule << "\n" << filter;
    }
    // The earlier run's client is shut out meanwhile.
    EXPECT_EQ(filter.find("-A vesk-hotspot -m comment " + tag), filter.find("-A vesk-hotspot "));

    // A kernel without IPv6 has nothing of it to forward: the set-up goes without.
    testing::LogCapture logs;
    // A path that does not exist, handed over as the last constructor argument, plays a kernel
    // without IPv6. ip6tables is still scripted to fail, so this set-up can succeed only by
    // leaving it alone.
    const std::string missing = (programs_.files() / "no-ipv6").string();
    FirewallGatekeeper without_ipv6("wlan0", "10.42.1.1", 8880, programs_.options().commands,
                                    default_resolver_port, missing);
    programs_.forget_calls();
    ASSERT_TRUE(run_task(without_ipv6.setup()));
    EXPECT_TRUE(programs_.calls("ip6tables").empty());
    EXPECT_TRUE(logs.contains("Captive Portal: The kernel has no IPv6 (" + missing +
                              " is missing): nothing of IPv6 can be forwarded, so no IPv6 rule "
                              "is set"));
    // The closing rules found here were left by the failed attempts of the other gatekeeper
    // object. They are recognised by their text in the tables, not by anything an object
    // remembers, so a new process can clear them too.
    EXPECT_EQ(count_of(rules("filter"), "vesk-hotspot set-up"), 0u) << rules("filter");

    // Once ip6tables works again, a set-up succeeds and leaves none of the closing rules.
    fs::remove(programs_.bin() / "ip6tables.rules");
    ASSERT_TRUE(run_task(firewall.setup()));
    EXPECT_EQ(count_of(rules("filter"), "vesk-hotspot set-up"), 0u) << rules("filter");
    // One jump each for FORWARD in, FORWARD out, DNS over UDP and DNS over TCP. The rules inside
    // the node's chain are not counted, as they name it after -A and not after -j.
    EXPECT_EQ(count_of(rules("filter"), "-j vesk-hotspot"), 4u) << rules("filter");
}

// The counter is atomic because several of these may finish at the same time on different threads.
// It goes up after a failed grant too, so it says that a grant ended, not that it worked.
asio::awaitable<void> grant_one(FirewallGatekeeper* firewall, std::atomic<int>* done) {
    auto granted = co_await firewall->grant_access("aa:bb:cc:dd:ee:07");
    EXPECT_TRUE(granted);
    ++*done;
}

asio::awaitable<void> grant_in_parallel(FirewallGatekeeper* firewall, int count,
                                        std::atomic<int>* done) {
    auto executor = co_await asio::this_coro::executor;
    // spawn does not wait for the grant it starts, so this coroutine ends while grants may still
    // be running. The gatekeeper and the counter are passed by pointer and have to outlive them.
    for (int i = 0; i < count; ++i) core::spawn(executor, "grant", grant_one(firewall, done));
}

// A grant checks for a rule and then inserts it. If two grants of one address could mix these
// steps, both might find the rule missing and both add it; a revoke, which deletes one copy, would
// then leave the client with a pass.
TEST_F(RealIptables, ParallelGrantsOfOneMacLeaveOneRuleThatOneRevokeRemoves) {
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs_.options().commands);
    ASSERT_TRUE(run_task(firewall.setup()));
    std::atomic<int> finished = 0;
    // The test reads the counter right afterwards, so it relies on run_task coming back once the
    // spawned grants have ended as well.
    run_task(grant_in_parallel(&firewall, 8, &finished), 8);
    EXPECT_EQ(finished, 8);
    const std::string rule = "--mac-source aa:bb:cc:dd:ee:07";
    auto count = [&](const std::string& table) {
        const std::string text = rules(table);
        int n = 0;
        // Continues one character past each hit, so it counts occurrences. Each rule of a client
        // names its address once, which makes this the number of its rules.
        for (auto at = text.find(rule); at != std::string::npos; at = text.find(rule, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("filter"), 1);
    EXPECT_EQ(count("nat"), 4);  // its DNS over UDP and TCP, its accept and its mark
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
    // Anything but the expected body counts as blocked, an empty reply after a failed connection
    // included.
    bool client_reaches_the_internet() const {
        return network_->client_get(portal_testing::HotspotNetwork::internet_host, 8443) ==
               "internet";
    }
    std::string rules(const std::string& table) const {
        return portal_testing::rules(network_->node(), table);
    }

    std::optional<portal_testing::HotspotNetwork> network_;
    FakePrograms programs_;
    // Started from the network and from the files directory of the fakes. As the last member it is
    // destroyed first, while both still exist.
    std::unique_ptr<portal_testing::InternetServices> internet_;
};

// Refuses each command of a set-up in turn, one per round, and checks with real traffic that a
// client without a pass stays blocked wherever the set-up stops. The opening probe matters:
// without proof that traffic flows when no rule is set, a broken test network would look like a
// working block.
TEST_F(HotspotTraffic, SetupRefusedAtAnyCommandLeavesAnUnpaidClientBlocked) {
    // With no rule at all the node forwards everything: the probe tells the two apart.
    ASSERT_EQ(network_->client_get_open(portal_testing::HotspotNetwork::internet_host, 8443),
              "internet");
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs_.options().commands);
    ASSERT_TRUE(run_task(firewall.setup()));  // the earlier run
    // Each case starts from the earlier run's rules.
    const auto& node = network_->node();
    // A failed set-up leaves closing or sealing rules behind. Saving both rule sets lets each
    // round start from the same state, so that one refusal cannot hide the effect of the next.
    const auto saved = programs_.files() / "earlier.rules";
    const auto saved6 = programs_.files() / "earlier6.rules";
    portal_testing::write_file(saved,
                               portal_testing::HotspotNetwork::run_in(node, {"iptables-save"}));
    portal_testing::write_file(saved6,
                               portal_testing::HotspotNetwork::run_in(node, {"ip6tables-save"}));
    // iptables-restore replaces the contents of the tables it is given, which clears whatever the
    // last round left. The echo runs only if both programs succeeded, so its text is the sign of
    // success.
    auto restore = [&] {
        return portal_testing::HotspotNetwork::run_in(
                   node, {"sh", "-c",
                          "iptables-restore < " + saved.string() + " && ip6tables-restore < " +
                              saved6.string() + " && echo restored"}) == "restored\n";
    };
    // How many commands of each program a set-up on top of it runs.
    programs_.forget_calls();
    // Counted on a set-up that starts from the earlier run's rules, as the rounds below do, so
    // that the numbers fit their commands.
    ASSERT_TRUE(run_task(firewall.setup()));
    const std::pair<std::string, std::size_t> programs[] = {
        {"iptables", programs_.calls("iptables").size()},
        {"ip6tables", programs_.calls("ip6tables").size()},
    };
    // Guards against a count that is far too low, with which the loop below would test next to
    // nothing and still pass.
    ASSERT_GT(programs[0].second, 10u);
    for (const auto& [program, count] : programs) {
        for (std::size_t n = 1; n <= count; ++n) {
            SCOPED_TRACE(program + " call " + std::to_string(n));
            programs_.refuse_call(program, n);
            auto done = run_task(firewall.setup());
            // Ends the refusal, so it cannot reach into a later round or the set-ups after the
            // loop.
            fs::remove(programs_.bin() / (program + ".refuse"));
            // Only creating a chain that may exist already is allowed to fail.
            const std::string refused = programs_.calls(program).at(n - 1);
            // The earlier run has already made the chains, so -N has no need to succeed here. The
            // set-up goes on after it and must report success, while a refusal of any other
            // command must come back as a failure.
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

// Both set-ups run on the same tables with nothing removed in between. The second must replace the
// redirect to 8880 and not just add its own behind it, as the first matching DNAT rule wins.
TEST_F(HotspotTraffic, AStartWithANewPortalPortSendsUnpaidHttpThere) {
    using Network = portal_testing::HotspotNetwork;
    std::optional<sys::ChildProcess> splashes[2];
    const std::uint16_t ports[2] = {8880, 8890};
    for (int i = 0; i < 2; ++i) {
        splashes[i] = portal_testing::serve_text(
            network_->node(), "10.42.1.1", ports[i],
            "HTTP/1.0 200 OK\r\n\r\nsplash " + std::to_string(ports[i]), programs_.files());
        ASSERT_TRUE(splashes[i]);
    }
    // A spawned server takes a moment before it listens, so the request is repeated until the text
    // comes back.
    ASSERT_TRUE(testing::eventually([&] {
        return Network::run_in(network_->node(), {"curl", "-s", "--max-time", "2",
                                                  "http://10.42.1.1:8890/"}) == "splash 8890";
    }));
    for (const std::uint16_t port : ports) {
        FirewallGatekeeper firewall("wlan0", "10.42.1.1", port, programs_.options().commands);
        ASSERT_TRUE(run_task(firewall.setup()));
        // Any site the client asks over plain HTTP is the splash server of this run.
        EXPECT_EQ(network_->client_get_open(Network::internet_host, 80),
                  "splash " + std::to_string(port));
    }
}

// A TCP connection from inside `netns`; empty when it was refused.
sys::UniqueFd connect_from(const testing::NetNamespace& netns, const std::string& address,
                           std::uint16_t port) {
    // A socket belongs to the network namespace it was created in, so the descriptor goes on using
    // the client's network after run has returned. If socket itself fails, connect fails on the
    // bad descriptor and the result is empty as well.
    return netns.run([&] {
        sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            fd.reset();
        }
        return fd;
    });
}

// Whether `text` sent on `fd` comes back within `wait`.
bool echoes(int fd, const std::string& text, std::chrono::seconds wait) {
    timeval limit{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // MSG_NOSIGNAL turns writing to a closed connection into an error; without it the signal
    // SIGPIPE would end the whole test program.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        return false;
    }
    std::string back;
    char buffer[256];
    // TCP keeps no message borders, so the echo may arrive in pieces and is collected until it is
    // as long as what was sent.
    while (back.size() < text.size()) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 means that the other side closed the connection, a negative value an error or that the
        // receive timeout ran out. Neither is an echo.
        if (n <= 0) return false;
        back.append(buffer, static_cast<std::size_t>(n));
    }
    return back == text;
}

TEST_F(HotspotTraffic, ARevokeEndsAnOpenConnectionEvenBehindAnotherProgramsAccept) {
    using Network = portal_testing::HotspotNetwork;
    auto echo = [&] {
        std::vector<std::string> argv{
            "ip",
            "netns",
            "exec",
            network_->internet().name(),
            "socat",
            std::string("TCP-LISTEN:7007,bind=") + Network::internet_host + ",reuseaddr,fork",
            "PIPE"};
        sys::ProcessOptions options;
        options.capture_stdout = false;
        return sys::ChildProcess::spawn(argv, options);
    }();
    ASSERT_TRUE(echo);
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, programs_.options().commands);
    ASSERT_TRUE(run_task(firewall.setup()));
    // A host firewall or container runtime puts its own accept of open connections first,
    // and the node starts again.
    ASSERT_NE(Network::run_in(network_->node(),
                              {"sh", "-c",
                               "iptables -I FORWARD 1 -m conntrack --ctstate ESTABLISHED,RELATED "
                               "-j ACCEPT && echo ok"}),
              "");
    // The foreign rule now stands first and accepts packets of open connections before the node's
    // chain sees them. This second set-up moves the jumps back to the front; without that, the
    // revoke below could not stop a connection that is already open.
    ASSERT_TRUE(run_task(firewall.setup()));
    ASSERT_TRUE(run_task(firewall.grant_access(Network::client_mac)));
    sys::UniqueFd connection;
    // The echo server may not be listening yet, so the connection is tried again until it holds.
    // Each attempt replaces the last one, and the one that worked stays open for the rest of the
    // test.
    ASSERT_TRUE(testing::eventually([&] {
        connection = connect_from(network_->client(), Network::internet_host, 7007);
        return static_cast<bool>(connection);
    }));
    // Shows that the connection carries data while the pass stands, so silence later on can be put
    // down to the revoke. The long limit costs nothing, as the call returns once the echo is in.
    ASSERT_TRUE(echoes(connection.get(), "while granted", 30s));

    // With the accept for its address gone, the client's next packet falls through to the DROP at
    // the end of the node's chain. The connmark accept does not help it, as that covers packets
    // going out to wlan0 and not those coming in.
    ASSERT_TRUE(run_task(firewall.revoke_access(Network::client_mac)));
    // The open connection is judged by the node's chain first: nothing more passes (the wait
    // is for an echo that must not come).
    EXPECT_FALSE(echoes(connection.get(), "after the revoke", 3s));
}

// A command that is killed for taking too long may have done its work already. Here the accept is
// in the chain when the grant fails, so the grant must delete the rule of the failed command too
// and not just those that were reported as added.
TEST_F(HotspotTraffic, AGrantWhoseLastCommandOverrunsLeavesTheClientBlocked) {
    using Network = portal_testing::HotspotNetwork;
    auto commands = programs_.options().commands;
    // Kept short because the lingering command uses up the whole limit. The 4000 ms in the
    // expected message come from this value.
    commands.time_limit = 4s;
    FirewallGatekeeper firewall("wlan0", "10.42.1.1", 8880, commands);
    ASSERT_TRUE(run_task(firewall.setup()));
    // The filter accept is made, but its command then hangs until it is killed.
    programs_.linger("iptables", "-I vesk-hotspot 3");
    auto granted = run_task(firewall.grant_access(Network::client_mac));
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error().error.message(), "iptables: no exit within 4000 ms, killed");
    // The delete of the accept went through, so there is no warning that the client may still
    // pass, and the probe and both listings below confirm it.
    EXPECT_FALSE(granted.error().left_open);
    EXPECT_FALSE(client_reaches_the_internet());
    for (const std::string table : {"filter", "nat"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(rules(table).find(Network::client_mac), std::string::npos);
    }
}

}  // namespace
}  // namespace vesk::network
