/*
 * Runs init_rns on a private io_context with a fake transport, a temporary store and a fake chain,
 * and judges it by its result, its log lines and what the transport recorded. Bootstrap::run
 * returns as soon as init_rns has finished, while the listener and gossip tasks it started stay on
 * the context. They advance only while the context is run, so tests that look at them call
 * run_until first. Options and config must be set before run, which hands them over. The last test
 * stands apart and reads the gossip period from the process environment.
 */
#include "network/sync/reticulum.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "mesh/zmp.h"
#include "network/sync/sync_fakes.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeStakeQuery;
using testing::FakeTransport;
using testing::LogCapture;
using testing::TempStore;

// Comes back in two of the expected lines, the node identity and the BLE payload, which shows that
// both take it from the transport.
const std::string identity = "c0ffee00c0ffee00c0ffee00c0ffee00";

// Succeeds for this one port alone, so a bootstrap that asked with another port would fall back to
// the hardcoded hubs and break the expected log.
asio::awaitable<bool> seed_resolves(std::string, std::uint16_t port) { co_return port == 4965; }
asio::awaitable<bool> seed_fails(std::string, std::uint16_t) { co_return false; }

// The node's defaults with the links that reach outside the test switched off.
core::NodeConfig quiet_config() {
    // The TCP client and server sections keep their defaults, since the expected binding lines
    // rely on them.
    core::NodeConfig config;
    config.auto_interface.enabled = false;
    config.kiss_interface.enabled = false;
    return config;
}

// Runs init_rns on its own context; the tasks it starts keep running on that context until
// the fixture ends.
struct Bootstrap {
    TempStore store;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(identity);
    std::shared_ptr<FakeStakeQuery> chain = std::make_shared<FakeStakeQuery>();
    BootstrapOptions options;
    // Declared last and so destroyed first: coroutine frames still waiting on the context go away
    // while the transport, chain and store they may use are still there.
    asio::io_context context;

    Bootstrap() {
        options.resolve_seed = seed_resolves;
        // Far longer than any wait in these tests, so no repeated gossip round falls into one. The
        // gossip test shortens it.
        options.gossip_interval = 10min;
    }
    ~Bootstrap() {
        // Wake the listener out of the fake's queue so that its frame ends with the context.
        transport->close_queues();
        // Closing the queues only makes the listener ready to go on; it needs a turn of the
        // context to run to its end.
        context.run_for(20ms);
    }

    Result<void, std::string> run(const core::NodeConfig& config) {
        // Empty means that init_rns has not finished, which keeps waiting apart from a result that
        // holds an error.
        std::optional<Result<void, std::string>> result;
        asio::co_spawn(context, init_rns(transport, config, store.handle(), chain, options),
                       [&result](std::exception_ptr error, Result<void, std::string> value) {
                           // Carries an exception out through run_one into the test, instead of
                           // passing off the accompanying value as a result.
                           if (error) std::rethrow_exception(error);
                           result = std::move(value);
                       });
        // Goes one handler at a time and stops once the result is in. Running the context to its
        // end would also wait for the background tasks.
        while (!result && context.run_one() > 0) {
        }
        return *result;
    }

    // Checks the condition between slices of 1 ms and gives up quietly after 30 seconds. Callers
    // must test the condition again afterwards, as reaching the deadline is not reported.
    void run_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < deadline) context.run_for(1ms);
    }
};

// The lines of init_rns itself, up to its last one; the tasks it starts log on their own.
std::vector<std::string> bootstrap_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
        // The started tasks write these two lines, and where they land among the others depends on
        // scheduling, so they are left out of the ordered comparison.
        if (line.ends_with("Packet listener bound. Waiting for incoming ZMP envelopes...") ||
            line.find("DePIN Gossip active.") != std::string::npos) {
            continue;
        }
        out.push_back(line);
        // Whatever is logged after this line belongs to the background tasks.
        if (line.ends_with("Reticulum stack natively mounted.")) break;
    }
    return out;
}

TEST(InitRns, LogsTheBootstrapInOrderWithLanAndKissDisabled) {
    Bootstrap b;
    LogCapture logs(core::LogLevel::Info);
    auto config = quiet_config();
    // These show up as the costs of tiers 1, 5 and 7 in that order; the other four tiers show 10,
    // 25, 50 and 250. The tiers are logged by number, not by rising cost.
    config.interface_priorities = {11, 101, 201};
    ASSERT_TRUE(b.run(config));

    const std::string r = "INFO vesk_node::network::reticulum: ";
    const std::string ble = "INFO vesk_node::mesh::ble_discovery: ";
    // Compares the complete list, so a line that is added, lost or moved fails the test along with
    // one whose text changed.
    EXPECT_EQ(bootstrap_lines(logs),
              (std::vector<std::string>{
                  r + "Loading Reticulum configuration from: ~/.reticulum",
                  r + "Enforcing Mesh Link Priority Costs (by overall link bandwidth):",
                  r + " -> Tier 1 (Cost 11): 10GbE, GbE, WiFi 6/6E/7 (~100-600Mbps), WiFi Direct "
                      "(~250Mbps)",
                  r + " -> Tier 2 (Cost 10): MoCA/Coax (~1Gbps), Powerline (~200Mbps), "
                      "Satellite/Starlink (~200Mbps), Cellular LTE/5G (~100Mbps)",
                  r + " -> Tier 3 (Cost 25): WiFi HaLow 802.11ah (~5Mbps), BLE 5.0+ GATT/L2CAP "
                      "(~2Mbps)",
                  r + " -> Tier 4 (Cost 50): BT Classic PAN/RFCOMM (~723kbps), Thread/802.15.4 "
                      "(~250kbps)",
                  r + " -> Tier 5 (Cost 101): LoRa via RNode (~0.3-50kbps)",
                  r + " -> Tier 6 (Cost 250): VHF/UHF Packet Radio AX.25/VARA FM (~1.2-25kbps)",
                  r + " -> Tier 7 (Cost 201): HF Radio via KISS/ARDOP TNC (~0.1-3kbps)",
                  r + "Initializing Hardware Interfaces...",
                  r + "Initiating Multi-Layer Bootstrapping sequence.",
                  r + "DNS Seed seed.vesk.invalid resolved successfully.",
                  r + "Elected TCPClient Mesh Bootstrap Korvast: seed.vesk.invalid",
                  r + "Internet Bridging is ON. Node will bridge local mesh traffic to the "
                      "internet if possible.",
                  r + "Binding [TCPClientInterface] -> Tunneling to public internet hub at "
                      "hub1.vesk.invalid:4242",
                  r + "Binding [TCPClientInterface] -> Tunneling to public internet hub at "
                      "hub2.vesk.invalid:4243",
                  r + "Binding [TCPServerInterface] -> Acting as a local routing hub on "
                      "0.0.0.0:4242",
                  r + "Binding [BluetoothInterface] -> Searching for local paired RFCOMM/L2CAP "
                      "devices...",
                  r + "Node identity hash: " + identity,
                  r + "Registered Reticulum Destination: vesk.node.state",
                  ble + "Initializing BLE GATT Discovery Service...",
                  ble + "Advertising BLE Service UUID: 1337-VESK-NODE-DISCOVERY-0000",
                  ble + "Advertising Payload (Dest Hash): " + identity,
                  r + "Reticulum stack natively mounted.",
              }));
    // run may return before the tasks have logged. The wait ends on the gossip line, and the
    // listener's line must be there by then too.
    b.run_until([&logs] { return logs.contains("DePIN Gossip active."); });
    EXPECT_TRUE(logs.contains("Packet listener bound. Waiting for incoming ZMP envelopes..."));
    EXPECT_TRUE(logs.contains("DePIN Gossip active."));
    // The TCP and Bluetooth binding lines are only logged: with LAN and KISS off, no interface
    // reaches the transport.
    EXPECT_TRUE(b.transport->interfaces().empty());
}

TEST(InitRns, UnresolvedSeedElectsTheFirstFallbackHub) {
    Bootstrap b;
    // Replaces the resolver set by the constructor, which works because run reads the options
    // later.
    b.options.resolve_seed = seed_fails;
    LogCapture logs;
    ASSERT_TRUE(b.run(quiet_config()));
    auto lines = logs.lines();
    auto at = std::find(lines.begin(), lines.end(),
                        "WARN vesk_node::network::reticulum: DNS Seed seed.vesk.invalid failed to "
                        "resolve. Network is partitioned. Falling back to hardcoded Korvast IPs.");
    // Must stop the test here, since the next check reads the element after this one.
    ASSERT_NE(at, lines.end());
    // The elected hub has to follow the warning directly, with nothing logged in between.
    EXPECT_EQ(*(at + 1),
              "INFO vesk_node::network::reticulum: Elected TCPClient Mesh Bootstrap "
              "Korvast: 192.0.2.10");
}

TEST(InitRns, BindingLinesFollowTheBridgeFlagAndEnabledLinks) {
    struct Case {
        std::string_view name;
        bool bridge;
        bool second_client;
        bool server;
        std::vector<std::string> expected;
    };
    const std::string client =
        "Binding [TCPClientInterface] -> Tunneling to public internet hub at ";
    // In the first row both kinds of link are enabled and still no line appears, so the bridge
    // flag overrules them. In the second the flag is on, and the one enabled client is left with
    // its own line.
    const Case cases[] = {
        {"bridging off", false, true, true, {}},
        {"one client disabled, server off",
         true,
         false,
         false,
         {"Internet Bridging is ON. Node will bridge local mesh traffic to the internet if "
          "possible.",
          client + "hub1.vesk.invalid:4242"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bootstrap b;
        LogCapture logs;
        auto config = quiet_config();
        config.bridge_internet_if_available = c.bridge;
        // The second of the default clients, hub2.vesk.invalid:4243; the first stays enabled.
        config.tcp_client_interfaces.at(1).enabled = c.second_client;
        config.tcp_server_interface.enabled = c.server;
        ASSERT_TRUE(b.run(config));
        std::vector<std::string> bindings;
        for (const auto& m : logs.messages()) {
            // The narrower prefix "Binding [TCP" keeps out the Bluetooth binding line, which is
            // logged whatever these flags say.
            if (m.starts_with("Internet Bridging") || m.starts_with("Binding [TCP")) {
                bindings.push_back(m);
            }
        }
        EXPECT_EQ(bindings, c.expected);
    }
}

// Enabling the section yields a log line and nothing more: no interface is added. The test sets
// the port but not the speed, and the line then shows 115200.
TEST(InitRns, RnodeSectionIsOnlyNamed) {
    Bootstrap b;
    LogCapture logs;
    auto config = quiet_config();
    config.rnode_interface.enabled = true;
    config.rnode_interface.port = "/dev/ttyUSB7";
    ASSERT_TRUE(b.run(config));
    EXPECT_TRUE(logs.contains(
        "Binding [SerialInterface] -> Looking for LoRa RNode on /dev/ttyUSB7 at 115200 baud."));
    EXPECT_TRUE(b.transport->interfaces().empty());
}

TEST(InitRns, MissingKissPortDisablesTheRadioAndGoesOn) {
    Bootstrap b;
    LogCapture logs;
    auto config = quiet_config();
    config.kiss_interface.enabled = true;
    // The path does not exist, so the open fails with the system's "No such file or directory",
    // which the expected line quotes in full.
    config.kiss_interface.port = "/nonexistent/vesk-tnc";
    ASSERT_TRUE(b.run(config));
    EXPECT_TRUE(logs.contains(
        "Binding [KISSInterface] -> Opening TNC on /nonexistent/vesk-tnc at 9600 baud"));
    EXPECT_TRUE(logs.contains(
        "KISSInterface: Failed to open TNC on /nonexistent/vesk-tnc: KISS: Failed to open "
        "/nonexistent/vesk-tnc: No such file or directory — radio interface disabled"));
    EXPECT_TRUE(b.transport->interfaces().empty());
    // The failed radio must not end the bootstrap: it succeeds and still reaches its closing line.
    EXPECT_TRUE(logs.contains("Reticulum stack natively mounted."));
}

TEST(InitRns, FailsOnlyWhenTheNodeStateDestinationCannotBeRegistered) {
    Bootstrap b;
    // Makes the next registration fail. Unlike a missing radio, this is handed back to the caller
    // as an error.
    b.transport->fail_next(FakeTransport::Call::RegisterDestination,
                           mesh::TransportError::other("stack down"));
    LogCapture logs;
    auto result = b.run(quiet_config());
    ASSERT_FALSE(result);
    // The text is built in layers: the prefix added by init_rns, then the transport error's own
    // message with "stack down" inside.
    EXPECT_EQ(result.error(), "Failed to register destination: Transport error: stack down");
    // The checks below are for absence, so a task started in spite of the failure first gets time
    // to log.
    b.context.run_for(20ms);
    EXPECT_FALSE(logs.contains("Registered Reticulum Destination"));
    EXPECT_FALSE(logs.contains("BLE GATT"));
    EXPECT_FALSE(logs.contains("Packet listener bound"));
    EXPECT_FALSE(logs.contains("DePIN Gossip active"));
}

TEST(InitRns, StartsAListenerAndAGossipThatWork) {
    Bootstrap b;
    // Short enough for a gossip round to come up while the test waits.
    b.options.gossip_interval = 5ms;
    LogCapture logs;
    ASSERT_TRUE(b.run(quiet_config()));
    b.run_until([&logs] { return logs.contains("Packet listener bound"); });
    // The packet goes in as serialised bytes, so the envelope and its payload have to be decoded
    // before the record can be merged into the store.
    b.transport->push_packet(
        {mesh::Envelope{1, mesh::MessageType::SyncState,
                        mesh::SyncStatePayload{"o", {{"k", "v", 0, 1}}}.to_bytes()}
             .to_bytes(),
         "serial:/dev/ttyS1", 115'200});
    auto transport = b.transport;
    // Waits for both directions: the merge line proves that the listener handled the packet, the
    // announce that gossip sent something out.
    b.run_until([&logs, transport] {
        return logs.contains("Gossip Merged: Updated k") && !transport->announces().empty();
    });
    EXPECT_TRUE(logs.contains("Gossip Merged: Updated k"));
    // Guards the [0] below, since run_until also returns when its time is up.
    ASSERT_FALSE(b.transport->announces().empty());
    EXPECT_EQ(b.transport->announces()[0].to, "vesk.node.state");
    // Peers' digests come in as their node-state announces; nothing else may come that way.
    EXPECT_EQ(b.transport->announce_deliveries(),
              (std::map<std::string, std::vector<std::uint32_t>>{{"vesk.node.state", {3}}}));
}

TEST(ProcessGossipPeriod, FiveMinutesUnlessTheTestSettingHoldsAPositiveNumber) {
    struct Case {
        const char* value;  // nullptr: unset
        std::chrono::milliseconds period;
    };
    // Only "1500" is taken. "0" and "-5" are numbers but not positive, "2s" is refused whole
    // rather than read as 2, and an empty text counts like an unset variable: each gives 300000
    // ms, which is five minutes.
    const Case cases[] = {
        {nullptr, 300'000ms}, {"1500", 1500ms},  {"0", 300'000ms},
        {"-5", 300'000ms},    {"2s", 300'000ms}, {"", 300'000ms},
    };
    for (const auto& c : cases) {
        // The unset case holds a null pointer, which must not be used as text.
        SCOPED_TRACE(c.value ? c.value : "unset");
        // The environment belongs to the whole process. The last argument, 1, overwrites the
        // previous case's value, and the variable is removed after the loop so that later tests do
        // not see it.
        if (c.value) {
            ::setenv("VESK_TEST_GOSSIP_PERIOD_MS", c.value, 1);
        } else {
            ::unsetenv("VESK_TEST_GOSSIP_PERIOD_MS");
        }
        EXPECT_EQ(process_gossip_period(), c.period);
    }
    ::unsetenv("VESK_TEST_GOSSIP_PERIOD_MS");
}

}  // namespace
}  // namespace vesk::network
