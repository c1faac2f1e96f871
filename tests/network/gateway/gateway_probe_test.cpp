/*
 * Checks how the internet-facing interface is found and how its quality is measured, mostly
 * without touching a network. The discovery and the measurement take the connect as an argument,
 * so ScriptedConnect can answer from a table and log each try, while Machine supplies the
 * interface list through the settings. Where log lines matter, a LogCapture is set up before the
 * call and its messages are compared afterwards. Two tests use the real system: the interface
 * listing runs in a network namespace of its own, and the timed connect talks to a listener on
 * loopback.
 */
#include "network/gateway/gateway_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/run_task.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::run_task;

// A machine for the discovery: the interfaces that are up, with their IPv4 addresses.
class Machine {
public:
    // The lambda captures the shared pointer, not the list behind it. Interfaces added after
    // construction are therefore seen when the discovery asks, and each request gets its own copy
    // of the list. Both members are already initialised when this body runs, although sources_ is
    // declared after settings.
    Machine() {
        settings.probe_targets = {"192.0.2.53:53", "198.51.100.53:53"};
        settings.list_interfaces = [sources = sources_] {
            return Result<std::vector<ProbeSource>, std::string>(*sources);
        };
    }

    // Adds one entry per address, so an interface with two addresses becomes two candidates that
    // are probed separately.
    void interface(const std::string& name, const std::vector<std::string>& addresses) {
        for (const auto& address : addresses) sources_->push_back({name, address});
    }

    ProbeSettings settings;

private:
    std::shared_ptr<std::vector<ProbeSource>> sources_ =
        std::make_shared<std::vector<ProbeSource>>();
};

// A connect that succeeds only for the listed (source address, target) pairs, and records
// every try in order.
struct ScriptedConnect {
    // Keyed by source address and target. The interface name plays no part in the lookup, only in
    // the logged text.
    std::map<std::pair<std::string, std::string>, std::uint32_t> succeeds;
    // Shared, so that the functions handed out by function() write to the same log the test reads
    // afterwards.
    std::shared_ptr<std::vector<std::string>> tries = std::make_shared<std::vector<std::string>>();

    // The value is a parameter taken by copy, so it lives in the coroutine's own frame. The lambda
    // that calls this can return the awaitable at once without leaving a dangling reference.
    static asio::awaitable<std::optional<std::uint32_t>> answer(std::optional<std::uint32_t> v) {
        co_return v;
    }

    // Copies the table at the time of the call, so entries have to be in `succeeds` beforehand.
    // The returned function holds no pointer to this struct. It logs the try when it is called,
    // before the result is awaited, and a pair missing from the table counts as a failed connect.
    ConnectTry function() const {
        auto table = succeeds;
        auto log = tries;
        return [table, log](std::string target, std::optional<ProbeSource> source,
                            std::chrono::milliseconds) {
            const std::string from = source ? source->interface_name + "/" + source->address : "-";
            log->push_back(from + "->" + target);
            const auto found = table.find({source ? source->address : "", target});
            return answer(found == table.end() ? std::nullopt
                                               : std::optional<std::uint32_t>(found->second));
        };
    }
};

TEST(ProbeSource, LeavesOutLoopbackLinkLocalAndTheHotspotSubnets) {
    struct Case {
        std::string name;
        std::string address;
        bool excluded;
    };
    const Case cases[] = {
        {"lo", "192.0.2.1", true},        {"eth0", "127.0.0.1", true},
        {"eth0", "127.255.0.9", true},    {"wlan0", "10.42.1.1", true},
        {"wlan0", "10.42.255.255", true}, {"wlx0", "192.168.42.1", true},
        {"eth0", "169.254.3.4", true},    {"eth0", "10.43.0.1", false},
        {"eth0", "192.168.43.1", false},  {"eth0", "192.168.1.20", false},
        {"eth0", "169.253.0.1", false},   {"eth0", "203.0.113.5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.address);
        EXPECT_EQ(is_excluded_probe_source(c.name, c.address), c.excluded);
    }
}

TEST(DiscoverInternetInterface, TriesTargetsInOrderAndTheFirstSuccessWins) {
    Machine m;
    m.interface("eth0", {"192.0.2.10", "192.0.2.11"});
    ScriptedConnect connect;
    connect.succeeds[{"192.0.2.11", "192.0.2.53:53"}] = 99;
    connect.succeeds[{"192.0.2.11", "198.51.100.53:53"}] = 17;  // never tried: 99 came first
    LogCapture logs;
    auto found = run_task(discover_internet_interface(m.settings, connect.function()));

    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (UpstreamInterface{"eth0", "192.0.2.11", 99}));
    EXPECT_EQ(*connect.tries, (std::vector<std::string>{
                                  "eth0/192.0.2.10->192.0.2.53:53",
                                  "eth0/192.0.2.10->198.51.100.53:53",
                                  "eth0/192.0.2.11->192.0.2.53:53",
                              }));
    // The number in the first line counts addresses: eth0 is one interface, but its two addresses
    // are reported as 2.
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "Internet Gateway: Probing 2 interfaces for internet access...",
                  "Internet Gateway: ✓ Interface eth0 (192.0.2.11) can reach internet (99ms via "
                  "192.0.2.53:53)",
              }));
}

TEST(DiscoverInternetInterface, ReportsTheTargetThatAnswered) {
    Machine m;
    m.interface("eth0", {"192.0.2.10"});
    ScriptedConnect connect;
    // The first target has no entry and fails, so the log line must name the second one and not
    // simply the head of the target list.
    connect.succeeds[{"192.0.2.10", "198.51.100.53:53"}] = 5;
    LogCapture logs;
    auto found = run_task(discover_internet_interface(m.settings, connect.function()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->connect_ms, 5u);
    EXPECT_TRUE(logs.contains("(5ms via 198.51.100.53:53)"));
}

TEST(DiscoverInternetInterface, ExcludedAddressesGiveNoTries) {
    Machine m;
    // A tunnel name does not exclude an interface. tun0 has an ordinary address, so it is the one
    // candidate that is tried.
    m.interface("tun0", {"192.0.2.3"});
    m.interface("lo", {"127.0.0.1"});
    m.interface("wlan0", {"10.42.1.1", "169.254.9.9"});
    ScriptedConnect connect;  // every try fails
    LogCapture logs;
    auto found = run_task(discover_internet_interface(m.settings, connect.function()));

    EXPECT_FALSE(found);
    // The 4 is the length of the list before exclusion: one address each for tun0 and lo, two for
    // wlan0. A discovery that finds nothing adds no line of its own.
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "Internet Gateway: Probing 4 interfaces for internet access..."}));
    EXPECT_EQ(*connect.tries, (std::vector<std::string>{"tun0/192.0.2.3->192.0.2.53:53",
                                                        "tun0/192.0.2.3->198.51.100.53:53"}));
}

TEST(DiscoverInternetInterface, NoCandidateMeansNoLineAndNothing) {
    Machine m;
    ScriptedConnect connect;
    LogCapture logs;
    EXPECT_FALSE(run_task(discover_internet_interface(m.settings, connect.function())));
    // An empty list is silent: even the line that announces the probing is left out.
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_TRUE(connect.tries->empty());
}

TEST(DiscoverInternetInterface, InterfacesThatCannotBeListedAreWarnedAbout) {
    Machine m;
    // Replaces the list set up by Machine with a failure. Its text must end up at the end of the
    // warning, and no probing line may follow.
    m.settings.list_interfaces = [] {
        return Result<std::vector<ProbeSource>, std::string>(unexpected(std::string("no netlink")));
    };
    ScriptedConnect connect;
    LogCapture logs;
    EXPECT_FALSE(run_task(discover_internet_interface(m.settings, connect.function())));
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                   "Internet Gateway: Failed to enumerate interfaces: no netlink"}));
}

// The system's own list, in a namespace of the test's own: interfaces whose names hold "inet"
// (as `ip` prints it before every address), one that is down, and one with two addresses.
TEST(InterfaceAddresses, ListsTheAddressesOfTheInterfacesThatAreUp) {
    auto netns = testing::NetNamespace::create();
    if (!netns) GTEST_SKIP() << "cannot make a network namespace (needs root)";
    const bool made = netns->sh(
        "ip link set lo up && "
        "ip link add upinet type veth peer name inet6 && ip link set upinet up && "
        "ip link set inet6 up && ip addr add 192.0.2.10/24 dev upinet && "
        "ip addr add 198.51.100.7/24 dev upinet && ip addr add 203.0.113.9/24 dev inet6 && "
        "ip link add down0 type veth peer name down1 && ip addr add 192.0.2.77/24 dev down0");
    if (!made) GTEST_SKIP() << "cannot make veth interfaces in the namespace";
    auto listed = netns->run([] { return interface_addresses(); });
    ASSERT_TRUE(listed) << listed.error();
    std::vector<ProbeSource> sorted = *listed;
    // The order in which the system reports addresses is not part of the check, so the copy is
    // sorted by name and then by address as text.
    auto order = [](const ProbeSource& a, const ProbeSource& b) {
        return std::tie(a.interface_name, a.address) < std::tie(b.interface_name, b.address);
    };
    std::sort(sorted.begin(), sorted.end(), order);
    EXPECT_EQ(sorted, (std::vector<ProbeSource>{{"inet6", "203.0.113.9"},
                                               {"lo", "127.0.0.1"},
                                               {"upinet", "192.0.2.10"},
                                               {"upinet", "198.51.100.7"}}));

    // The discovery takes them as they are: the uplink named upinet is found.
    ProbeSettings settings;
    // list_interfaces keeps its default here, so the discovery reads the interfaces of the
    // namespace itself. That is why it has to run inside netns->run as well. With one matching
    // pair in the table, the result does not depend on the listing order.
    settings.probe_targets = {"192.0.2.53:53"};
    ScriptedConnect connect;
    connect.succeeds[{"192.0.2.10", "192.0.2.53:53"}] = 7;
    auto found = netns->run(
        [&] { return run_task(discover_internet_interface(settings, connect.function())); });
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (UpstreamInterface{"upinet", "192.0.2.10", 7}));
}

// A listener on 127.0.0.1 that accepts whatever comes, for the real connect.
struct LoopbackListener {
    // Declared before the acceptor, which is built from it. Nothing runs this context and no
    // accept is issued: the kernel completes the handshake for a listening socket, which is enough
    // for a connect to succeed.
    asio::io_context context;
    // Port 0 lets the system choose a free port, and target() reads back the real one.
    asio::ip::tcp::acceptor acceptor{context, {asio::ip::address_v4::loopback(), 0}};
    std::string target() const {
        return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    }
};

TEST(TimedConnect, ConnectsFromTheSourceOrFailsWithoutAnError) {
    LoopbackListener listener;
    const std::string open = listener.target();
    std::string closed;
    {
        // Takes a port from the system and gives it up at the end of the scope, which leaves a
        // port number with nobody listening on it.
        asio::ip::tcp::acceptor spare(listener.context, {asio::ip::address_v4::loopback(), 0});
        closed = "127.0.0.1:" + std::to_string(spare.local_endpoint().port());
    }
    struct Case {
        std::string name;
        std::string target;
        std::optional<ProbeSource> source;
        bool connects;
    };
    const Case cases[] = {
        {"unbound", open, std::nullopt, true},
        {"bound to the device", open, ProbeSource{"lo", "127.0.0.1"}, true},
        // A device that does not exist cannot be named: the address is used instead.
        {"device refused, address used", open, ProbeSource{"nosuchdev0", "127.0.0.1"}, true},
        {"neither device nor address", open, ProbeSource{"nosuchdev0", "192.0.2.250"}, false},
        {"nobody listening", closed, std::nullopt, false},
        {"not a socket address", "localhost", std::nullopt, false},
        {"port out of range", "127.0.0.1:70000", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every kind of failure, a malformed target included, comes back as an empty result. An
        // exception here would fail the test.
        auto took = run_task(timed_connect(c.target, c.source, 2000ms));
        EXPECT_EQ(took.has_value(), c.connects);
        if (took) {
            EXPECT_LT(*took, 2000u);
        }
    }
}

TEST(SummarizeLatency, MeanJitterAndLossOfOneSeries) {
    struct Case {
        std::string name;
        std::vector<std::uint32_t> samples;
        std::size_t failures;
        LatencyFigures expected;
    };
    // Figures are latency, jitter and loss in permille, all rounded down. The rows fit a jitter
    // that is the mean distance from the mean: in the first, the mean is 180 / 9 = 20 and the
    // distances add up to 60, so 60 / 9 gives 6. Loss is failures over all tries: 8 of 9 gives
    // 888. Without a sample there is no mean, so 9999 stands for both times.
    const Case cases[] = {
        {"all nine answer", {10, 20, 30, 10, 20, 30, 10, 20, 30}, 0, {20, 6, 0}},
        {"one success out of nine", {42}, 8, {42, 0, 888}},
        {"three failures", {10, 11, 12, 13, 14, 15}, 3, {12, 1, 333}},
        {"mean rounds down", {1, 2}, 0, {1, 0, 0}},
        {"no sample", {}, 9, {9999, 9999, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(summarize_latency(c.samples, c.failures), c.expected);
    }
}

TEST(BandwidthClass, StepsAtTheLatencyBounds) {
    // Each bound belongs to the faster class: 50 ms still gives 50,000 kbit/s and 51 ms gives
    // 25,000.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 50'000},   {50, 50'000}, {51, 25'000}, {100, 25'000}, {101, 10'000},
        {300, 10'000}, {301, 5'000}, {600, 5'000}, {601, 1'000},  {9999, 1'000},
    };
    for (const auto& [latency, down] : cases) {
        SCOPED_TRACE(latency);
        EXPECT_EQ(bandwidth_class_kbps(latency), down);
    }
}

TEST(ProbeQos, FirstSeriesGivesTheFiguresAndTheSecondTheBandwidth) {
    // Series one: 9 tries, the first answers in 40 ms and the rest fail. Series two: every try
    // takes 120 ms, which is the 10,000 kbit/s class.
    auto calls = std::make_shared<int>(0);
    auto targets = std::make_shared<std::vector<std::string>>();
    ConnectTry connect = [calls, targets](std::string target, std::optional<ProbeSource> source,
                                          std::chrono::milliseconds) {
        EXPECT_FALSE(source);  // the measurement never binds
        targets->push_back(target);
        // Counts from zero, so calls 0 to 8 form the first series and 9 to 17 the second. The two
        // differ on purpose: 40 ms would fall in the 50,000 class, so a result of 10,000 shows
        // that the bandwidth came from the second series.
        const int n = (*calls)++;
        std::optional<std::uint32_t> took;
        if (n == 0) took = 40;
        if (n >= 9) took = 120;
        return ScriptedConnect::answer(took);
    };
    ProbeSettings settings;
    settings.probe_targets = {"a:1", "b:2", "c:3"};
    LogCapture logs;
    const auto metrics = run_task(probe_qos(settings, connect));

    EXPECT_EQ(metrics.latency_ms, 40u);
    EXPECT_EQ(metrics.jitter_ms, 0u);
    EXPECT_EQ(metrics.packet_loss_permille, 888);
    EXPECT_EQ(metrics.bandwidth_down_kbps, 10'000u);
    // The upload figure is a fifth of the download figure: 10,000 / 5 = 2,000.
    EXPECT_EQ(metrics.bandwidth_up_kbps, 2'000u);
    // Taken from the real clock, in seconds since 1970, so only a lower bound can be checked.
    EXPECT_GT(metrics.measured_at, 1'700'000'000u);
    // Two series of three targets with three tries each. The tries on one target follow each other
    // before the next target starts.
    EXPECT_EQ(targets->size(), 18u);
    EXPECT_EQ(std::vector<std::string>(targets->begin(), targets->begin() + 4),
              (std::vector<std::string>{"a:1", "a:1", "a:1", "b:2"}));
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "QoS: Running internet quality measurement...",
                  "QoS: latency=40ms jitter=0ms loss=88.8% up=2000kbps down=10000kbps",
              }));
}

// With no sample the latency is 9999, which lies above the last bound of 600 ms and so selects the
// slowest class: 1,000 down and a fifth of that up.
TEST(ProbeQos, NoAnswerAtAllGivesTheWorstFigures) {
    ScriptedConnect nothing;
    ProbeSettings settings;
    settings.probe_targets = {"192.0.2.1:53"};
    const auto metrics = run_task(probe_qos(settings, nothing.function()));
    EXPECT_EQ(metrics.latency_ms, 9999u);
    EXPECT_EQ(metrics.jitter_ms, 9999u);
    EXPECT_EQ(metrics.packet_loss_permille, 1000);
    EXPECT_EQ(metrics.bandwidth_down_kbps, 1'000u);
    EXPECT_EQ(metrics.bandwidth_up_kbps, 200u);
}

}  // namespace
}  // namespace vesk::network
