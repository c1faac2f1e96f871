#include "network/gateway/gateway_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/recorder.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::run_task;
using testing::TempDir;
using testing::write_file;

// A machine for the discovery: an interface directory and an `ip` that prints, for
// `ip -4 -o addr show NAME`, the text given for NAME.
class Machine {
public:
    Machine() {
        settings.interface_directory = (root_.path() / "net").string();
        settings.search_path = bin_.path().string();
        settings.probe_targets = {"192.0.2.53:53", "198.51.100.53:53"};
        fs::create_directories(settings.interface_directory);
        bin_.command("ip");
    }

    // An interface with its operstate (nullopt: no operstate file) and the lines of `ip`.
    void interface(const std::string& name, std::optional<std::string> operstate,
                   const std::vector<std::string>& addresses) {
        const fs::path dir = fs::path(settings.interface_directory) / name;
        fs::create_directories(dir);
        if (operstate) write_file(dir / "operstate", *operstate + "\n");
        std::string out;
        for (const auto& address : addresses) {
            out += "2: " + name + "    inet " + address + " brd 192.0.2.255 scope global " + name +
                   "\\       valid_lft forever\n";
        }
        bin_.answer_for("ip", name, out);
    }

    ProbeSettings settings;

private:
    TempDir root_{"vesk-gw"};
    testing::RecorderBin bin_;
};

// A connect that succeeds only for the listed (source address, target) pairs, and records
// every try in order.
struct ScriptedConnect {
    std::map<std::pair<std::string, std::string>, std::uint32_t> succeeds;
    std::shared_ptr<std::vector<std::string>> tries = std::make_shared<std::vector<std::string>>();

    static asio::awaitable<std::optional<std::uint32_t>> answer(std::optional<std::uint32_t> v) {
        co_return v;
    }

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

TEST(ParseIpAddrOutput, TakesTheAddressBeforeTheSlashOfEachInetLine) {
    const std::string output =
        "2: eth0    inet 192.0.2.7/24 brd 192.0.2.255 scope global eth0\\       valid_lft\n"
        "2: eth0    inet 198.51.100.9/25 scope global secondary eth0\r\n"
        "3: eth0    inet6 fe80::1/64 scope link\n"
        "4: tun0    inet 203.0.113.1 peer 203.0.113.2 scope global tun0\n"
        "5: bad     inet 300.1.1.1/24 scope global\n"
        "6: bad     inet 1.2.3/8 scope global\n";
    EXPECT_EQ(parse_ip_addr_output(output),
              (std::vector<std::string>{"192.0.2.7", "198.51.100.9"}));
    EXPECT_TRUE(parse_ip_addr_output("").empty());
}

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
    m.interface("eth0", "up", {"192.0.2.10/24", "192.0.2.11/24"});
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
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "Internet Gateway: Probing 2 interfaces for internet access...",
                  "Internet Gateway: ✓ Interface eth0 (192.0.2.11) can reach internet (99ms via "
                  "192.0.2.53:53)",
              }));
}

TEST(DiscoverInternetInterface, ReportsTheTargetThatAnswered) {
    Machine m;
    m.interface("eth0", "up", {"192.0.2.10/24"});
    ScriptedConnect connect;
    connect.succeeds[{"192.0.2.10", "198.51.100.53:53"}] = 5;
    LogCapture logs;
    auto found = run_task(discover_internet_interface(m.settings, connect.function()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->connect_ms, 5u);
    EXPECT_TRUE(logs.contains("(5ms via 198.51.100.53:53)"));
}

TEST(DiscoverInternetInterface, OperstateAndExcludedAddressesDecideWhichCandidatesAreTried) {
    Machine m;
    m.interface("down0", "down", {"192.0.2.1/24"});
    m.interface("dorm0", "dormant", {"192.0.2.2/24"});
    m.interface("tun0", "unknown", {"192.0.2.3/32"});
    m.interface("noop0", std::nullopt, {"192.0.2.4/24"});
    m.interface("lo", "unknown", {"127.0.0.1/8"});
    m.interface("wlan0", "up", {"10.42.1.1/24", "169.254.9.9/16"});
    ScriptedConnect connect;  // every try fails
    LogCapture logs;
    auto found = run_task(discover_internet_interface(m.settings, connect.function()));

    EXPECT_FALSE(found);
    // Candidates: tun0, noop0, lo and wlan0's two addresses; only the first two give tries.
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "Internet Gateway: Probing 5 interfaces for internet access..."}));
    std::vector<std::string> sources;
    for (const auto& t : *connect.tries) sources.push_back(t.substr(0, t.find("->")));
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (std::vector<std::string>{"noop0/192.0.2.4", "noop0/192.0.2.4",
                                                 "tun0/192.0.2.3", "tun0/192.0.2.3"}));
}

TEST(DiscoverInternetInterface, NoCandidateMeansNoLineAndNothing) {
    Machine m;
    m.interface("eth0", "up", {});
    ScriptedConnect connect;
    LogCapture logs;
    EXPECT_FALSE(run_task(discover_internet_interface(m.settings, connect.function())));
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_TRUE(connect.tries->empty());
}

TEST(DiscoverInternetInterface, AMissingInterfaceDirectoryIsWarnedAbout) {
    Machine m;
    m.settings.interface_directory = "/nonexistent/vesk/class/net";
    ScriptedConnect connect;
    LogCapture logs;
    EXPECT_FALSE(run_task(discover_internet_interface(m.settings, connect.function())));
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"Internet Gateway: Failed to enumerate interfaces: "
                                        "/nonexistent/vesk/class/net not found"}));
}

// A listener on 127.0.0.1 that accepts whatever comes, for the real connect.
struct LoopbackListener {
    asio::io_context context;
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
    EXPECT_EQ(metrics.bandwidth_up_kbps, 2'000u);
    EXPECT_GT(metrics.measured_at, 1'700'000'000u);
    EXPECT_EQ(targets->size(), 18u);
    EXPECT_EQ(std::vector<std::string>(targets->begin(), targets->begin() + 4),
              (std::vector<std::string>{"a:1", "a:1", "a:1", "b:2"}));
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "QoS: Running internet quality measurement...",
                  "QoS: latency=40ms jitter=0ms loss=88.8% up=2000kbps down=10000kbps",
              }));
}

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
