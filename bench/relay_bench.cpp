// Relay benchmark: a source and a sink on the stack, with a hub program between them that
// routes their link (the whole node by default), all on loopback inside a network namespace of
// the benchmark's own. Prints one JSON line: link packets per second delivered, lost packets,
// the hub's CPU time per delivered packet and its peak resident memory.
//
// usage: relay_bench [--packets N] [--size BYTES] [--timeout S] [--slow-sink PPS]
//                    [--hub-cmd 'COMMAND']
//
// --slow-sink PPS adds a second sink behind the hub that reads its connection at about PPS
// packets per second; the source sends every packet to both sinks in turn over its one
// connection, and the figures of the prompt sink are printed with those of the slow one
// ("slow_sink_delivered"), so that one sees whether the slow one holds the other up.
//
// COMMAND runs under /bin/sh (as "exec COMMAND", so that its process is the one measured) with
// these placeholders replaced:
//   {port}       the port on 127.0.0.1 that the hub must listen on; the source connects there
//   {sink_port}  the port on 127.0.0.1 where the sink listens; when COMMAND names it, the hub
//                must connect there, otherwise the sink connects to {port} as the source does
//   {dir}        a scratch directory for the hub's files, removed afterwards
// Without --hub-cmd the hub is the vesk-node of this build with a TCP server on {port}, no TCP
// clients, and the services that reach for other hosts switched off; source and sink both
// connect to it.

#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/tcp_interface.h"
#include "rns/transport.h"

namespace {

using namespace vesk::rns;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
    int packets = 50'000;
    int size = 400;
    double timeout = 120;  // the whole run, whatever happens
    std::optional<std::string> hub_cmd;
    int slow_sink_pps = 0;  // 0: no slow sink
    bool in_namespace = false;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--in-namespace") {
            options.in_namespace = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        try {
            if (arg == "--packets") {
                options.packets = std::stoi(value);
            } else if (arg == "--size") {
                options.size = std::stoi(value);
            } else if (arg == "--timeout") {
                options.timeout = std::stod(value);
            } else if (arg == "--slow-sink") {
                options.slow_sink_pps = std::stoi(value);
            } else if (arg == "--hub-cmd") {
                options.hub_cmd = value;
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (options.packets < 1 || options.size < 5 || options.size > 8000 ||
        options.slow_sink_pps < 0) {
        return std::nullopt;
    }
    return options;
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "relay_bench: %s\n", message.c_str());
    std::exit(1);
}

// The benchmark's own network namespace: a fresh one where only lo exists, brought up here.
void bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) fail("cannot read the flags of lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) fail("cannot bring lo up");
    ::close(fd);
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("no free port on 127.0.0.1");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// CPU time (user + system) of a live process, in microseconds.
std::optional<double> cpu_us(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(end_of_name + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {  // field 3 is the state
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            return static_cast<double>(utime + stime) * 1e6 /
                   static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    }
    return std::nullopt;
}

std::optional<long> status_kb(pid_t pid, const std::string& key) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

// The hub's process, for the time limit to stop it too.
std::atomic<pid_t> hub_pid{0};

// The hub as a child process; stopped (TERM, then KILL) with the object, and killed when the
// benchmark itself dies.
class Hub {
public:
    explicit Hub(const std::string& command, const fs::path& log) {
        pid_ = ::fork();
        if (pid_ < 0) fail(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out >= 0) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            const std::string script = "exec " + command;
            ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        hub_pid = pid_;
    }
    ~Hub() {
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 500 && !exited(); ++i) std::this_thread::sleep_for(10ms);
        if (!exited()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        hub_pid = 0;
    }
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    pid_t pid() const { return pid_; }
    bool exited() {
        if (reaped_) return true;
        reaped_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        return reaped_;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// One end on the stack: its own transport, I/O thread and TCP interface.
class Peer {
public:
    Peer() : transport_(Identity::generate()) {
        work_.emplace(io_.get_executor());
        links_ = LinkLayer::attach(transport_);
        links_->start(io_.get_executor());
        transport_.start(io_.get_executor());
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Peer() {
        links_->stop();
        transport_.stop();
        if (interface_) interface_->stop();
        work_.reset();
        io_.stop();
        thread_.join();
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void connect_to(std::uint16_t port) {
        TcpClientOptions options;
        options.host = "127.0.0.1";
        options.port = port;
        options.reconnect_wait = 100ms;
        options.reconnect_wait_max = 500ms;
        auto client = std::make_shared<TcpClientInterface>(options);
        client_ = client;
        attach(client);
    }
    void listen_on(std::uint16_t port) {
        TcpServerOptions options;
        options.listen_ip = "127.0.0.1";
        options.listen_port = port;
        auto server = std::make_shared<TcpServerInterface>(options);
        server_ = server;
        attach(server);
    }
    bool online() const { return client_ ? client_->is_online() : server_->is_online(); }

    Transport& transport() { return transport_; }
    LinkLayer& links() { return *links_; }

private:
    void attach(std::shared_ptr<Interface> interface) {
        interface_ = interface;
        transport_.add_interface(interface);
        interface->start(io_.get_executor());
    }

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    Transport transport_;
    std::shared_ptr<LinkLayer> links_;
    std::shared_ptr<Interface> interface_;
    std::shared_ptr<TcpClientInterface> client_;
    std::shared_ptr<TcpServerInterface> server_;
    std::thread thread_;
};

// What the sink counts of the link data it receives.
struct Tally {
    std::mutex mutex;
    std::vector<bool> seen;
    std::uint64_t received = 0;  // distinct packets
    std::uint64_t duplicates = 0;
    std::optional<Clock::time_point> first;
    Clock::time_point last{};
};

// Counts the sequence numbers of the link data a sink hears; `pace` > 0 makes the sink's reader
// take that long per packet (its I/O thread is the reader of its connection).
std::function<void(const LinkEvent&)> counting(Tally& tally, Clock::duration pace = {}) {
    return [&tally, pace](const LinkEvent& event) {
        if (event.kind != LinkEvent::Kind::Data || event.data.size() < 5 || event.data[0] != 'D')
            return;
        if (pace > Clock::duration::zero()) std::this_thread::sleep_for(pace);
        const std::uint32_t sequence = std::uint32_t{event.data[1]} << 24 |
                                       std::uint32_t{event.data[2]} << 16 |
                                       std::uint32_t{event.data[3]} << 8 | event.data[4];
        const auto now = Clock::now();
        std::scoped_lock lock(tally.mutex);
        if (sequence >= tally.seen.size()) return;
        if (tally.seen[sequence]) {
            ++tally.duplicates;
            return;
        }
        tally.seen[sequence] = true;
        ++tally.received;
        if (!tally.first) tally.first = now;
        tally.last = now;
    };
}

bool wait_until(Clock::time_point deadline, const std::function<bool()>& condition) {
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string node_command(const fs::path& dir, std::uint16_t port) {
    const fs::path config = dir / "config.yaml";
    std::ofstream(config) << "tcp_client_interfaces: []\n"
                             "tcp_server_interface:\n"
                             "  listen_ip: 127.0.0.1\n"
                             "  listen_port: "
                          << port
                          << "\n"
                             "auto_interface:\n"
                             "  enabled: false\n"
                             "internet_gateway:\n"
                             "  enabled: false\n"
                             "repeater_ota:\n"
                             "  enabled: false\n"
                             "substrate_ws_url: ws://127.0.0.1:9\n";
    return std::string(VESK_NODE_BIN) + " --config " + config.string() + " --data-dir " +
           (dir / "data").string() + " --log-level warn";
}

int run(const Options& options) {
    bring_loopback_up();
    std::string scratch = (fs::temp_directory_path() / "relay-bench-XXXXXX").string();
    if (::mkdtemp(scratch.data()) == nullptr) fail("mkdtemp failed");
    const fs::path dir = scratch;
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{dir};

    const std::uint16_t hub_port = free_port();
    const std::uint16_t sink_port = free_port();
    std::string command;
    bool hub_dials_sink = false;
    if (options.hub_cmd) {
        hub_dials_sink = options.hub_cmd->find("{sink_port}") != std::string::npos;
        command = replace_all(*options.hub_cmd, "{port}", std::to_string(hub_port));
        command = replace_all(command, "{sink_port}", std::to_string(sink_port));
        command = replace_all(command, "{dir}", dir.string());
    } else {
        command = node_command(dir, hub_port);
    }

    Peer sink;
    Tally tally;
    tally.seen.assign(static_cast<std::size_t>(options.packets), false);
    auto subscription = sink.transport().on_link_event(counting(tally));
    auto destination = *Destination::create(sink.transport().identity(), Direction::In,
                                            DestinationType::Single, "bench", {"sink"});
    (void)sink.transport().register_destination(destination);
    if (hub_dials_sink) sink.listen_on(sink_port);

    const bool with_slow = options.slow_sink_pps > 0;
    std::optional<Peer> slow;
    Tally slow_tally;
    slow_tally.seen.assign(static_cast<std::size_t>(options.packets), false);
    std::optional<Subscription> slow_subscription;
    std::shared_ptr<Destination> slow_destination;
    if (with_slow) {
        slow.emplace();
        slow_subscription = slow->transport().on_link_event(counting(
            slow_tally, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            1.0 / options.slow_sink_pps))));
        slow_destination = *Destination::create(slow->transport().identity(), Direction::In,
                                                DestinationType::Single, "bench", {"slow"});
        (void)slow->transport().register_destination(slow_destination);
    }

    Hub hub(command, dir / "hub.log");
    const auto deadline = Clock::now() + 30s;
    // The hub's listener comes up when it is ready; the clients retry until then.
    if (!hub_dials_sink) sink.connect_to(hub_port);
    if (slow) slow->connect_to(hub_port);
    Peer source;
    source.connect_to(hub_port);
    auto all_online = [&] { return sink.online() && source.online() && (!slow || slow->online()); };
    if (!wait_until(deadline, [&] { return all_online() || hub.exited(); }) ||
        hub.exited()) {
        fail("the hub did not come up (see its log: run with --hub-cmd to debug)");
    }

    // The sink announces until the source has a path through the hub.
    auto link_to = [&](Peer& to, const DestinationHash& hash) {
        bool heard = false;
        for (int attempt = 0; attempt < 100 && !heard; ++attempt) {
            (void)to.transport().announce(hash);
            heard =
                wait_until(Clock::now() + 200ms, [&] { return source.transport().has_path(hash); });
        }
        if (!heard) fail("the sink's announce did not reach the source through the hub");
        auto opened = source.links().open(hash);
        if (!opened) fail("link: " + opened.error().message());
        auto link = *opened;
        if (!wait_until(Clock::now() + 20s, [&] { return link->is_established(); })) {
            fail("the link through the hub did not come up");
        }
        return link;
    };
    auto link = link_to(sink, destination->hash());
    std::shared_ptr<Link> slow_link;
    if (slow) slow_link = link_to(*slow, slow_destination->hash());

    const auto cpu_before = cpu_us(hub.pid());
    Bytes payload(static_cast<std::size_t>(options.size), 'x');
    payload[0] = 'D';
    int sent = 0, send_failed = 0;
    const auto started = Clock::now();
    for (int i = 0; i < options.packets; ++i) {
        for (int b = 0; b < 4; ++b) payload[1 + b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
        // As fast as the source's interface takes them: a full queue is waited out.
        auto send_on = [&](const Link& on) {
            const auto give_up = Clock::now() + 2s;
            for (;;) {
                auto result = on.send(payload);
                if (!result) return false;
                if (result->interfaces > 0) return true;
                if (Clock::now() >= give_up) return false;
                std::this_thread::sleep_for(20us);
            }
        };
        send_on(*link) ? ++sent : ++send_failed;
        if (slow_link) (void)send_on(*slow_link);
    }
    const auto sent_at = Clock::now();
    // Delivery ends when everything is in, or when nothing more came for 3 s.
    std::uint64_t last_count = 0;
    auto quiet_since = Clock::now();
    for (;;) {
        std::uint64_t count = 0;
        {
            std::scoped_lock lock(tally.mutex);
            count = tally.received;
        }
        if (count >= static_cast<std::uint64_t>(sent)) break;
        if (count != last_count) {
            last_count = count;
            quiet_since = Clock::now();
        } else if (Clock::now() - quiet_since > 3s) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    const auto cpu_after = cpu_us(hub.pid());
    const auto peak_kb = status_kb(hub.pid(), "VmHWM");
    const bool hub_alive = !hub.exited();
    (void)source.links().close(link->id());
    std::uint64_t slow_delivered = 0;
    if (slow_link) {
        (void)source.links().close(slow_link->id());
        std::scoped_lock slow_lock(slow_tally.mutex);
        slow_delivered = slow_tally.received;
    }

    std::scoped_lock lock(tally.mutex);
    const double span =
        tally.first ? std::chrono::duration<double>(tally.last - *tally.first).count() : 0.0;
    const double cpu = cpu_before && cpu_after && hub_alive ? *cpu_after - *cpu_before : -1.0;
    json report = {
        {"hub", options.hub_cmd ? *options.hub_cmd : std::string("vesk-node")},
        {"packet_size", options.size},
        {"packets_sent", sent},
        {"send_failed", send_failed},
        {"packets_delivered", tally.received},
        {"packets_lost", static_cast<std::uint64_t>(sent) - tally.received},
        {"duplicates", tally.duplicates},
        {"delivered_per_s",
         span > 0 ? std::round(static_cast<double>(tally.received) / span) : 0.0},
        {"source_per_s",
         std::round(sent / std::chrono::duration<double>(sent_at - started).count())},
        {"hub_cpu_us_per_packet",
         cpu >= 0 && tally.received > 0
             ? json(std::round(cpu / static_cast<double>(tally.received) * 100) / 100)
             : json(nullptr)},
        {"hub_peak_rss_kb", peak_kb ? json(*peak_kb) : json(nullptr)},
        {"hub_alive", hub_alive},
    };
    if (with_slow) {
        report["slow_sink_pps"] = options.slow_sink_pps;
        report["slow_sink_delivered"] = slow_delivered;
    }
    std::printf("%s\n", report.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: relay_bench [--packets N] [--size BYTES] [--timeout S] "
                     "[--slow-sink PPS] [--hub-cmd 'COMMAND with {port}, {sink_port}, {dir}']\n");
        return 2;
    }
    if (!options->in_namespace) {
        // Everything runs in a fresh network namespace: the hub can reach no other host.
        std::error_code ec;
        const auto self = fs::read_symlink("/proc/self/exe", ec);
        if (ec) {
            std::fprintf(stderr, "relay_bench: cannot find its own program: %s\n",
                         ec.message().c_str());
            return 2;
        }
        std::vector<std::string> args = {"unshare", "-rn", self.string(), "--in-namespace"};
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        std::vector<char*> raw;
        for (auto& arg : args) raw.push_back(arg.data());
        raw.push_back(nullptr);
        ::execvp("unshare", raw.data());
        std::fprintf(stderr, "relay_bench: cannot run unshare -rn: %s\n", std::strerror(errno));
        return 2;
    }
    // Ends the run whatever happens, so a stuck benchmark never lingers.
    std::thread([limit = options->timeout] {
        std::this_thread::sleep_for(std::chrono::duration<double>(limit));
        std::fprintf(stderr, "relay_bench: timeout reached\n");
        if (const pid_t hub = hub_pid.load(); hub > 0) ::kill(hub, SIGKILL);
        std::_Exit(3);
    }).detach();
    return run(*options);
}
