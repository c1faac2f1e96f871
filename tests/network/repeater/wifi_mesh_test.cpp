#include "network/repeater/wifi_mesh.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/cancellation.h"
#include "mesh/interface_manager.h"
#include "support/background_runner.h"
#include "support/eventually.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "sys/process.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::udp;
using testing::eventually;
using testing::FakeTransport;
using testing::LogCapture;
using testing::NetNamespace;

// The set-up runs a dozen stand-in scripts one after the other: on an oversubscribed host that
// alone can take seconds.
constexpr auto patience = 20s;
// Long enough for a stand-in daemon that exits at once to have done so, however loaded the host.
constexpr auto daemon_exit_check = 5s;

// Holds two wlx adapters, so that taking the first is a visible choice, along with loopback, a
// wired interface and a last line that ends in CR LF.
const std::string ip_link_output =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT\n"
    "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
    "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP\n"
    "    link/ether 52:54:00:12:34:56 brd ff:ff:ff:ff:ff:ff\n"
    "3: wlx00c0ca123456: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN\n"
    "    link/ether 00:c0:ca:12:34:56 brd ff:ff:ff:ff:ff:ff\n"
    "4: wlx00c0ca654321: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN\r\n";

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// instead of throwing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A missing file gives no lines; a program that was never called thus has an empty list of calls.
std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using Runner = vesk::testing::BackgroundRunner;

// Ends when the service returns or the token is cancelled, whichever is first; the operator ||
// cancels the side that is still running.
asio::awaitable<void> until_stopped(asio::awaitable<void> service, core::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(service) || token.wait());
}

TEST(ParseMeshAdapter, TakesTheFirstWlxInterface) {
    struct Case {
        std::string_view name;
        std::string output;
        std::optional<std::string> adapter;
    };
    // Linux allows 15 characters in an interface name, which wlx00c0ca123456 just fills.
    // wlx0123456789abcdef has 19 and wlx$(reboot) holds shell characters, so both are skipped and
    // the search goes on to wlxok.
    const Case cases[] = {
        {"first of two", ip_link_output, std::string("wlx00c0ca123456")},
        {"wlan0 alone", "3: wlan0: <BROADCAST,MULTICAST> mtu 1500\n", std::nullopt},
        {"one colon only", "3: wlxabc\n", std::string("wlxabc")},
        {"continuation lines never match", "    link/ether wlx:00:c0\n", std::nullopt},
        {"names that are no interface name are passed over",
         "3: wlx$(reboot): <UP>\n4: wlx0123456789abcdef: <UP>\n5: wlxok: <UP>\n",
         std::string("wlxok")},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_mesh_adapter(c.output), c.adapter);
    }
}

// Spells the file out in full, down to the last newline. The other tests compare the written file
// with hostapd_config() itself, so a wrong setting would be noticed only here.
TEST(HostapdConfig, IsTheEightLinesOfAnOpenAccessPoint) {
    EXPECT_EQ(hostapd_config("wlx00c0ca123456"),
              "interface=wlx00c0ca123456\ndriver=nl80211\nssid=VeskMesh\nhw_mode=g\nchannel=6\n"
              "wmm_enabled=1\nauth_algs=1\nwpa=0\n");
}

// A machine of recorded programs: `ip` and `iptables` stand-ins with state, the daemon
// stand-in as hostapd and dnsmasq, and the plain recorder for pkill and sysctl.
class FakeMachine {
public:
    FakeMachine() {
        // The process id keeps test processes that run at the same time apart, and the counter
        // does the same for several machines within one process.
        static std::atomic<int> made{0};
        root_ = fs::temp_directory_path() / fmt::format("vesk-wifi-mesh-{}-{}", ::getpid(), ++made);
        // Clears what an earlier process with the same id may have left behind.
        fs::remove_all(root_);
        // Only bin is made here. The run directory is left out, so the service has to create it.
        fs::create_directories(bin());
        const fs::path fixtures = VESK_FIXTURES_DIR;
        // The fixtures print their complaints on standard output; the real ip and iptables
        // write them to standard error, so a failing run's output goes there.
        for (const std::string program : {"ip", "iptables"}) {
            // The real fixture sits beside its wrapper under the name the wrapper builds from $0.
            fs::create_symlink(fixtures / "repeater" / program, bin() / (program + ".fixture"));
            // The output is held back until the exit status is known, because the status decides
            // which stream it goes to. The command substitution strips the trailing newline, and
            // printf puts it back.
            put(program,
                "#!/bin/sh\n"
                "out=$(\"$0.fixture\" \"$@\")\n"
                "status=$?\n"
                "if [ \"$status\" -eq 0 ]; then fd=1; else fd=2; fi\n"
                "if [ -n \"$out\" ]; then printf '%s\\n' \"$out\" >&$fd; fi\n"
                "exit \"$status\"\n");
            // put() creates an ordinary file, which could not be executed without this.
            fs::permissions(bin() / program, fs::perms::owner_all);
        }
        fs::create_symlink(fixtures / "repeater/daemon", bin() / "hostapd");
        fs::create_symlink(fixtures / "repeater/daemon", bin() / "dnsmasq");
        fs::create_symlink(fixtures / "bin/recorder", bin() / "pkill");
        fs::create_symlink(fixtures / "bin/recorder", bin() / "sysctl");
        // The answer to "ip link show"; a test changes the adapters on the machine by putting
        // another file over it.
        put("ip.link", ip_link_output);
    }
    ~FakeMachine() {
        // The daemons the node leaves running, ended by their pid.
        for (const char* daemon : {"hostapd", "dnsmasq"}) {
            // With no pid file there are no lines, so a machine whose daemons never started has
            // nothing to kill.
            for (const auto& pid : lines_of(bin() / fmt::format("{}.pid", daemon))) {
                ::kill(std::stoi(pid), SIGKILL);
            }
        }
        // Comes after the kills, so that no running daemon still uses the directory.
        fs::remove_all(root_);
    }

    fs::path bin() const { return root_ / "bin"; }
    fs::path run_dir() const { return root_ / "run"; }
    void put(const std::string& name, const std::string& content) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before a program reads it. An existing file is replaced.
        std::ofstream(bin() / name) << content;
    }
    std::vector<std::string> calls(const std::string& program) const {
        return lines_of(bin() / (program + ".calls"));
    }
    std::vector<std::string> rules() const { return lines_of(bin() / "iptables.rules"); }

    WifiMeshOptions options() const {
        WifiMeshOptions options;
        options.run_dir = run_dir();
        options.fallback_dir = root_ / "tmp";
        // Without this the service would run the host's own ip, iptables and pkill.
        options.search_path = bin().string();
        options.hostapd_stop_pause = 1ms;
        options.hostapd_check = 100ms;
        options.dnsmasq_stop_pause = 1ms;
        options.dnsmasq_check = 100ms;
        options.receive_retry = 1ms;
        return options;
    }

private:
    fs::path root_;
};

TEST(RunCmd, ReportsStartFailuresAndUnsuccessfulExits) {
    FakeMachine machine;
    Runner runner;
    auto ok = runner.run(run_cmd("iptables", {"-A", "FORWARD", "-j", "ACCEPT"}, machine.options()));
    EXPECT_TRUE(ok) << ok.error();

    // The file is empty because its presence alone makes the nat calls fail.
    machine.put("iptables.fail-nat", "");
    auto failed = runner.run(run_cmd("iptables", {"-t", "nat", "-A", "X"}, machine.options()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(
        failed.error(),
        R"(iptables ["-t", "nat", "-A", "X"] failed: iptables: No chain/target/match by that name.)");

    // Standard error is the reason, not what the program printed before.
    machine.put("chatty", "#!/bin/sh\necho listing\necho 'chatty: bad input' >&2\nexit 3\n");
    fs::permissions(machine.bin() / "chatty", fs::perms::owner_all);
    auto chatty = runner.run(run_cmd("chatty", {"x"}, machine.options()));
    ASSERT_FALSE(chatty);
    EXPECT_EQ(chatty.error(), R"(chatty ["x"] failed: chatty: bad input)");

    // A program that fails without printing leaves only its exit status to report as the reason.
    auto silent = runner.run(run_cmd("iptables", {"-C", "NOPE"}, machine.options()));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), R"(iptables ["-C", "NOPE"] failed: exit status: 1)");

    // A program that never started is worded differently from one that ran and failed, so a log
    // tells the two apart.
    auto missing = runner.run(run_cmd("nosuch", {"a"}, machine.options()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), R"(Failed to run nosuch ["a"]: nosuch: program not found)");
}

// The whole service over the fake machine, its UDP link on 127.0.0.1.
class WifiMesh : public ::testing::Test {
protected:
    // Port 0 lets the system choose. The socket is bound before options() is called, which needs
    // its port as the broadcast target.
    WifiMesh() : peer_(context_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}
    ~WifiMesh() override { stop(); }

    WifiMeshOptions options() {
        auto options = machine_.options();
        options.local = udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), free_port());
        options.broadcast = peer_.local_endpoint();  // stands in for the subnet broadcast
        options.bind_device = "lo";
        return options;
    }

    void start(WifiMeshOptions options) {
        // Kept because the tests send to this port and look for it in the log.
        local_ = options.local;
        service_ =
            runner_.start(until_stopped(start_wifi_mesh(transport_, manager_, options), token_));
    }
    void stop() {
        // A cancelled token stays cancelled: to start the service again, a test has to put a new
        // one in its place first.
        token_.cancel();
        if (service_.valid()) service_.wait_for(patience);
    }
    bool logged(const std::string& message) {
        return eventually([&] { return log_.contains(message); });
    }
    // A stand-in daemon records its call itself, maybe after the node has moved on.
    std::vector<std::string> daemon_calls(const std::string& daemon) {
        // The result is ignored on purpose: if the call never turns up, the list is empty and the
        // caller's comparison reports it.
        eventually([&] { return !machine_.calls(daemon).empty(); });
        return machine_.calls(daemon);
    }

    // The socket that found the port closes on return, which leaves the port for the service to
    // bind.
    static unsigned short free_port() {
        asio::io_context context;
        udp::socket probe(context, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        return probe.local_endpoint().port();
    }

    LogCapture log_;
    // Declared before runner_ and so destroyed after it: the programs and their directory outlast
    // the tasks that use them.
    FakeMachine machine_;
    Runner runner_;
    core::CancellationToken token_;
    std::future<void> service_;
    udp::endpoint local_;
    // Never run. It only serves the sockets of the test, which are used with blocking calls.
    asio::io_context context_;
    udp::socket peer_;  // a device on the mesh
    std::shared_ptr<mesh::InterfaceManager> manager_ = std::make_shared<mesh::InterfaceManager>();
    std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST_F(WifiMesh, SetsUpTheAccessPointAndCarriesPacketsOverUdp) {
    start(options());
    // Once this line is there the set-up is done, so the checks below read files and messages
    // without polling. The daemons are the exception, since they record their calls in their own
    // time.
    ASSERT_TRUE(logged("[WiFi Mesh] \u2713 Mesh transport active (hostapd + DHCP + UDP bridge)"));
    const std::string adapter = "wlx00c0ca123456";
    const auto config = machine_.run_dir() / "hostapd.conf";
    EXPECT_EQ(read_file(config), hostapd_config(adapter));
    EXPECT_EQ(daemon_calls("hostapd"), std::vector<std::string>{config.string()});
    EXPECT_EQ(daemon_calls("dnsmasq"),
              std::vector<std::string>{"--no-daemon --interface wlx00c0ca123456 --bind-interfaces "
                                       "--dhcp-range 192.168.4.10,192.168.4.50,12h "
                                       "--log-facility=- --no-resolv --no-hosts"});
    // The order is part of the check. Flushing before adding clears an address left by an earlier
    // run, which would otherwise make the add fail.
    EXPECT_EQ(machine_.calls("ip"),
              (std::vector<std::string>{"link show", "link set " + adapter + " up",
                                        "addr flush dev " + adapter,
                                        "addr add 192.168.4.1/24 dev " + adapter}));
    // hostapd is looked for twice. Its command line holds the configuration's path but not the
    // adapter's name, so the first pattern cannot match an instance started as above; the second
    // one does, by matching the whole command line.
    EXPECT_EQ(machine_.calls("pkill"), (std::vector<std::string>{"-f hostapd.*" + adapter,
                                                                 "-f -x hostapd " + config.string(),
                                                                 "-f dnsmasq.*" + adapter}));
    EXPECT_EQ(machine_.calls("sysctl"), std::vector<std::string>{"-w net.ipv4.ip_forward=1"});
    // Traffic from the mesh that leaves by another interface is masqueraded, and anything may be
    // forwarded out of the mesh. Towards the mesh only replies to existing connections are let
    // through.
    const std::vector<std::string> rules{
        "nat POSTROUTING -s 192.168.4.0/24 ! -o " + adapter + " -j MASQUERADE",
        "filter FORWARD -i " + adapter + " -j ACCEPT",
        "filter FORWARD -o " + adapter + " -m state --state RELATED,ESTABLISHED -j ACCEPT"};
    EXPECT_EQ(machine_.rules(), rules);

    const std::vector<std::string> in_order{
        "[WiFi Mesh] Found adapter: wlx00c0ca123456",
        "[WiFi Mesh] hostapd started: SSID='VeskMesh' channel=6",
        "[WiFi Mesh] Interface wlx00c0ca123456 configured: 192.168.4.1/24",
        "[WiFi Mesh] DHCP server started: 192.168.4.10-192.168.4.50",
        "[WiFi Mesh] \u2713 NAT enabled: mesh 192.168.4.0/24 \u2192 internet (via iptables "
        "masquerade)",
        fmt::format("[WiFi Mesh] \u2713 UDP socket bound on 127.0.0.1:{} (SO_BROADCAST=true, "
                    "forward: 127.0.0.1:{})",
                    local_.port(), peer_.local_endpoint().port()),
        "[WiFi Mesh] \u2713 Registered as MeshInterface (WiFi, high bandwidth)",
        "InterfaceManager: Registering WiFiMesh (Wi-Fi, cost=10, status=ACTIVE)",
    };
    auto messages = log_.messages();
    // Each search starts where the last one matched, so other messages may lie between but the
    // order must hold. After one miss the position stays at the end and every later line fails
    // too, so the first failure is the one to read.
    auto at = messages.begin();
    for (const auto& line : in_order) {
        at = std::find(at, messages.end(), line);
        EXPECT_NE(at, messages.end()) << "missing or out of order: " << line;
    }

    // Device to mesh: an empty datagram is skipped.
    peer_.send_to(asio::buffer("", 0), local_);
    Bytes packet(100, 0x5A);
    peer_.send_to(asio::buffer(packet), local_);
    auto received = runner_.run(transport_->receive_packet());
    ASSERT_TRUE(received);
    // The empty datagram was sent first, so getting the 100 bytes on the first receive shows that
    // it was skipped.
    EXPECT_EQ(received->data, packet);
    EXPECT_EQ(received->source, fmt::format("127.0.0.1:{}", peer_.local_endpoint().port()));
    EXPECT_TRUE(log_.contains(fmt::format("[WiFi Mesh] \u2190 100 bytes from 127.0.0.1:{}",
                                          peer_.local_endpoint().port())));

    // Mesh to devices: one datagram to the broadcast target.
    auto interfaces = transport_->interfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0]->name(), "WiFiMesh");
    auto sent = runner_.run(interfaces[0]->send_raw(Bytes(300, 0x01)));
    ASSERT_TRUE(sent) << sent.error().message();
    std::array<std::uint8_t, 2048> buffer{};
    udp::endpoint from;
    EXPECT_EQ(peer_.receive_from(asio::buffer(buffer), from), 300u);
    EXPECT_EQ(from.port(), local_.port());
    EXPECT_TRUE(log_.contains("[WiFi Mesh] \u2192 broadcast (300 bytes)"));

    // A second run of the node adds no rule twice.
    stop();
    // stop() has cancelled the old token, and a service started with it would end at once.
    WifiMesh::token_ = core::CancellationToken();
    start(options());
    // The first run's line is still in the log, so only a second one shows that the new run is up.
    ASSERT_TRUE(eventually([&] {
        auto all = log_.messages();
        return std::count(
                   all.begin(), all.end(),
                   "[WiFi Mesh] \u2713 Mesh transport active (hostapd + DHCP + UDP bridge)") == 2;
    }));
    // The rules outlive the service, so the second run finds them in place and has to leave the
    // list as it was.
    EXPECT_EQ(machine_.rules(), rules);
}

// Two network namespaces of the test's own joined by a veth pair: the node's end carries the
// adapter's name and 192.168.4.1/24, the repeater's end 192.168.4.23/24.
class VethPair {
public:
    explicit VethPair(const std::string& adapter)
        : node_(NetNamespace::create_named("v20n")), repeater_(NetNamespace::create_named("v20p")) {
        if (!node_ || !repeater_) throw std::runtime_error("ip netns add");
        const std::string& node = node_->name();
        const std::string& repeater = repeater_->name();
        // The order counts: the first command creates both ends and puts the peer into the
        // repeater's namespace, and the others need those ends to exist. An interface carries
        // traffic only once it is up, in either namespace.
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"-n", node, "link", "add", adapter, "type", "veth", "peer", "name", "v20p0",
                  "netns", repeater},
                 {"-n", node, "addr", "add", "192.168.4.1/24", "dev", adapter},
                 {"-n", repeater, "addr", "add", "192.168.4.23/24", "dev", "v20p0"},
                 {"-n", node, "link", "set", adapter, "up"},
                 {"-n", repeater, "link", "set", "v20p0", "up"},
                 {"-n", node, "link", "set", "lo", "up"},
                 {"-n", repeater, "link", "set", "lo", "up"},
             }) {
            if (!NetNamespace::ip(args))
                throw std::runtime_error("ip " + args.at(0) + " " + args.at(1));
        }
    }

    const NetNamespace& node() const { return *node_; }
    // A UDP socket made on the repeater's side, bound to 0.0.0.0:`port`, broadcasts allowed;
    // -1 when that failed.
    int repeater_socket(unsigned short port) const {
        // A socket belongs to the namespace in which it was created, so the test can go on using
        // this one from its own thread outside the repeater's namespace. The caller owns the
        // descriptor.
        return repeater_->run([port] {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                fd = -1;
            }
            return fd;
        });
    }

private:
    // Optional because creating a namespace can fail; the constructor throws then, so a finished
    // VethPair holds both.
    std::optional<NetNamespace> node_;
    std::optional<NetNamespace> repeater_;
};

// Moves the runner's thread into `netns`, so that the sockets the service makes live there.
asio::awaitable<bool> enter(const NetNamespace* netns) { co_return netns->enter(); }

TEST_F(WifiMesh, HearsUnicastAndBroadcastOverTheAccessPointInterface) {
    const std::string adapter = "wlx00c0ca123456";
    VethPair veth(adapter);
    // The service's sockets are made on the runner's one thread: move it into the node's side.
    ASSERT_TRUE(runner_.run(enter(&veth.node())));

    udp::socket repeater(context_);
    const int fd = veth.repeater_socket(wifi_mesh_udp_port);
    ASSERT_GE(fd, 0);
    // The asio socket takes over the descriptor and closes it.
    repeater.assign(udp::v4(), fd);

    // Takes the machine's options and not the fixture's, which would put loopback addresses in
    // place of the real ones.
    start(machine_.options());  // 192.168.4.1:4242, broadcasts to 192.168.4.255:4242
    ASSERT_TRUE(logged("[WiFi Mesh] \u2713 Mesh transport active (hostapd + DHCP + UDP bridge)"));

    // A repeater talks as the node does: broadcasts, and unicast to the access point.
    const udp::endpoint ap(asio::ip::make_address_v4("192.168.4.1"), wifi_mesh_udp_port);
    const udp::endpoint everyone(asio::ip::make_address_v4("192.168.4.255"), wifi_mesh_udp_port);
    // The different fill bytes tell the packets apart, so the second receive cannot pass on a
    // repeat of the first.
    for (const auto& [to, fill] : {std::pair{ap, 0x01}, std::pair{everyone, 0x02}}) {
        const Bytes packet(50, static_cast<std::uint8_t>(fill));
        repeater.send_to(asio::buffer(packet), to);
        auto received = runner_.run(transport_->receive_packet());
        ASSERT_TRUE(received);
        EXPECT_EQ(received->data, packet);
        EXPECT_EQ(received->source, "192.168.4.23:4242");
    }

    // The node's broadcast reaches the repeater and is not heard back as news by the node.
    auto sent = runner_.run(transport_->interfaces().at(0)->send_raw(Bytes(300, 0x03)));
    ASSERT_TRUE(sent) << sent.error().message();
    std::array<std::uint8_t, 2048> buffer{};
    udp::endpoint from;
    std::size_t n = 0;
    do {  // the repeater's own broadcast came back to it too
        n = repeater.receive_from(asio::buffer(buffer), from);
    } while (from.address() != ap.address());
    EXPECT_EQ(n, 300u);
    EXPECT_EQ(from, ap);
    const Bytes after(10, 0x04);
    repeater.send_to(asio::buffer(after), ap);
    // Had the node taken its own 300-byte broadcast for incoming traffic, that packet would be
    // queued ahead of this one and would come out here instead.
    auto next = runner_.run(transport_->receive_packet());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data, after);
    // The namespaces go away with veth at the end of this function, before the fixture's
    // destructor runs, so the service has to be stopped here.
    stop();
}

TEST_F(WifiMesh, EndsOnEachFailedSetUpStep) {
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string log;
        // Text that belongs to the step after the failing one; its absence shows that the set-up
        // went no further.
        std::string not_logged;
        std::string exiting;  // its check must outlast a slow start of that daemon
    };
    // Each case breaks a later step than the one before. The output of hostapd has leading spaces
    // and a newline, and the expected message shows both trimmed away.
    const Case cases[] = {
        {"no adapter",
         {{"ip.link", "2: wlan0: <UP>\n"}},
         "[WiFi Mesh] No USB WiFi adapter found \u2014 mesh disabled",
         "hostapd",
         ""},
        {"hostapd exits",
         {{"hostapd.status", "1"}, {"hostapd.out", "  nl80211: Could not configure driver\n"}},
         "[WiFi Mesh] Failed to start hostapd: hostapd exited with exit status: 1: nl80211: Could "
         "not configure driver",
         "configured",
         "hostapd"},
        {"address taken",
         {{"ip.fail-add", ""}},
         "[WiFi Mesh] Failed to configure interface: ip [\"addr\", \"add\", \"192.168.4.1/24\", "
         "\"dev\", \"wlx00c0ca123456\"] failed: RTNETLINK answers: File exists",
         "DHCP",
         ""},
        {"dnsmasq exits",
         {{"dnsmasq.status", "2"}},
         "[WiFi Mesh] Failed to start DHCP: dnsmasq exited with exit status: 2",
         "NAT",
         "dnsmasq"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own log and machine instead of the fixture's, so messages and files of
        // one case cannot satisfy the next.
        LogCapture log;
        FakeMachine machine;
        for (const auto& [name, content] : c.files) machine.put(name, content);
        auto options = machine.options();
        // With the usual 100ms a slow host might not have seen the daemon exit yet, and the set-up
        // would go on as if it were running. A daemon that is meant to stay up keeps the short
        // check.
        if (c.exiting == "hostapd") options.hostapd_check = daemon_exit_check;
        if (c.exiting == "dnsmasq") options.dnsmasq_check = daemon_exit_check;
        Runner runner(patience);
        auto transport = std::make_shared<FakeTransport>();
        // Run without a token, so the service has to return by itself after the failure; this call
        // waits for it to do so.
        runner.run(start_wifi_mesh(transport, std::make_shared<mesh::InterfaceManager>(), options));
        EXPECT_TRUE(log.contains(c.log));
        EXPECT_FALSE(log.contains(c.not_logged));
        EXPECT_TRUE(transport->interfaces().empty());
    }
}

TEST_F(WifiMesh, GoesOnWithoutNatAndKeepsItsFileOutOfLinks) {
    machine_.put("iptables.fail-nat", "");
    fs::create_directories(machine_.run_dir());
    const auto victim = machine_.bin() / "victim";
    machine_.put("victim", "precious\n");
    // A link waits where the configuration is to be written. Writing through it would overwrite
    // the victim file.
    fs::create_symlink(victim, machine_.run_dir() / "hostapd.conf");

    start(options());
    ASSERT_TRUE(logged("[WiFi Mesh] \u2713 Mesh transport active (hostapd + DHCP + UDP bridge)"));
    EXPECT_TRUE(
        log_.contains("[WiFi Mesh] NAT setup failed (internet forwarding disabled): "
                      "iptables [\"-t\", \"nat\", \"-A\", \"POSTROUTING\""));
    EXPECT_TRUE(machine_.rules().empty());  // the FORWARD rules follow only a working NAT
    EXPECT_EQ(transport_->interfaces().size(), 1u);

    EXPECT_EQ(read_file(victim), "precious\n");
    // The link itself was replaced by a regular file, which leaves its target as it was.
    EXPECT_FALSE(fs::is_symlink(machine_.run_dir() / "hostapd.conf"));
    EXPECT_EQ(read_file(machine_.run_dir() / "hostapd.conf"), hostapd_config("wlx00c0ca123456"));
}

TEST_F(WifiMesh, FallsBackToTheTemporaryDirectory) {
    auto opts = options();
    // Nobody can create a directory in /proc, not even root, so this fails whichever user runs the
    // tests.
    opts.run_dir = "/proc/vesk-cannot-exist";
    start(opts);
    // There is no need to wait for the whole set-up: the configuration is written before hostapd
    // is started with it.
    ASSERT_TRUE(logged("[WiFi Mesh] hostapd started"));
    const auto fallback = opts.fallback_dir / "hostapd.conf";
    EXPECT_EQ(read_file(fallback), hostapd_config("wlx00c0ca123456"));
    EXPECT_EQ(daemon_calls("hostapd"), std::vector<std::string>{fallback.string()});
}

}  // namespace
}  // namespace vesk::network
