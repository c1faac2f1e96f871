// Hub benchmark: the whole node as the hub of N clients on the stack, each from an address of its
// own on 127.0.0.0/8, with M links from the clients through the hub to a few sinks, a packet a
// second on each, and some bulk links sending as fast as the hub takes them; all inside a network
// namespace of the benchmark's own. Every packet carries its link, its sequence number and a
// SHA-256 of both, checked by the sink. Prints one JSON line: links up (and how many of them
// stood to the end), packets sent and delivered, connects the clients made (more than one per
// client is churn), the hub's peak resident memory and its resident memory once quiet, its
// threads and its CPU time per delivered packet.
//
// usage: hub_bench [--clients N] [--links M] [--bulk B] [--bulk-rate PPS] [--sinks S]
//                  [--seconds T] [--quiet Q] [--threads K] [--timeout S] [--node PATH]
//
// Defaults: 270 clients, 800 links, 4 bulk links of 200 packets a second each (--bulk-rate 0:
// as fast as the client's interface takes them), 4 sinks, 60 s of traffic, then 45 s quiet
// (links up, keep-alives only) before the quiet figures are read; K = 4 threads run every stack
// of the benchmark. --node PATH runs that vesk-node binary instead of this build's.

#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/tcp_interface.h"
#include "rns/transport.h"

namespace {

using namespace vesk::rns;
using namespace vesk::bench;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace asio = boost::asio;

struct Options {
    int clients = 270;
    int links = 800;
    int bulk = 4;
    double bulk_rate = 200;  // packets per second on each bulk link; 0: as fast as taken
    int sinks = 4;
    double seconds = 60;
    double quiet = 45;
    int threads = 4;
    double timeout = 900;
    std::optional<std::string> node;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--in-namespace") continue;
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        try {
            if (arg == "--clients") {
                options.clients = std::stoi(value);
            } else if (arg == "--links") {
                options.links = std::stoi(value);
            } else if (arg == "--bulk") {
                options.bulk = std::stoi(value);
            } else if (arg == "--bulk-rate") {
                options.bulk_rate = std::stod(value);
            } else if (arg == "--sinks") {
                options.sinks = std::stoi(value);
            } else if (arg == "--seconds") {
                options.seconds = std::stod(value);
            } else if (arg == "--quiet") {
                options.quiet = std::stod(value);
            } else if (arg == "--threads") {
                options.threads = std::stoi(value);
            } else if (arg == "--timeout") {
                options.timeout = std::stod(value);
            } else if (arg == "--node") {
                options.node = value;
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // One client per address, 32 per /24: 250 /24s of 127.10.0.0/8's neighbours at most.
    if (options.clients < 1 || options.clients > 8000 || options.links < 1 || options.bulk < 0 ||
        options.bulk > options.clients || options.bulk_rate < 0 || options.sinks < 1 ||
        options.sinks > 250 || !(options.seconds > 0) || options.quiet < 0 || options.threads < 1) {
        return std::nullopt;
    }
    return options;
}

constexpr std::size_t paced_size = 200;
constexpr std::size_t bulk_size = 400;
constexpr std::size_t header_size = 1 + 4 + 4;  // 'D', link number, sequence

// 'D', the link's number, its sequence number, filler, then SHA-256 of all before it.
Bytes payload(std::uint32_t link, std::uint32_t sequence, std::size_t size) {
    Bytes out(size - 32, 'x');
    out[0] = 'D';
    for (int b = 0; b < 4; ++b) {
        out[1 + b] = static_cast<std::uint8_t>(link >> (24 - 8 * b));
        out[5 + b] = static_cast<std::uint8_t>(sequence >> (24 - 8 * b));
    }
    const auto digest = crypto::sha256(out);
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

std::uint32_t read_u32(const Bytes& data, std::size_t at) {
    return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
           std::uint32_t{data[at + 2]} << 8 | data[at + 3];
}

// What the sinks heard, per link: each sequence number once.
struct Tally {
    Tally(std::size_t links, std::size_t paced) : seen(links), paced_links(paced) {}

    void heard(const Bytes& data) {
        if (data.size() < header_size + 32 || data[0] != 'D') return;
        const ByteView body(data.data(), data.size() - 32);
        const auto digest = crypto::sha256(body);
        const bool intact = std::equal(digest.begin(), digest.end(), data.end() - 32);
        const std::uint32_t link = read_u32(data, 1);
        const std::uint32_t sequence = read_u32(data, 5);
        std::scoped_lock lock(mutex);
        if (!intact || link >= seen.size()) {
            ++corrupt;
            return;
        }
        auto& marks = seen[link];
        if (sequence >= marks.size())
            marks.resize(std::max<std::size_t>(sequence + 1, 2 * marks.size()));
        if (marks[sequence]) {
            ++duplicates;
            return;
        }
        marks[sequence] = true;
        ++received;
        if (link < paced_links) ++paced_received;
    }
    std::uint64_t count() {
        std::scoped_lock lock(mutex);
        return received;
    }

    std::mutex mutex;
    std::vector<std::vector<bool>> seen;
    const std::size_t paced_links;
    std::uint64_t received = 0;
    std::uint64_t paced_received = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t corrupt = 0;
};

// One peer on the stack, run by the benchmark's shared threads, connected to the hub from
// `local`.
struct Stack {
    Stack(asio::io_context& io, std::uint16_t port, const std::string& local)
        : transport(Identity::generate()) {
        links = LinkLayer::attach(transport);
        links->start(io.get_executor());
        transport.start(io.get_executor());
        TcpClientOptions options;
        options.host = "127.0.0.1";
        options.port = port;
        options.local_address = local;
        client = std::make_shared<TcpClientInterface>(options);
        transport.add_interface(client);
        client->start(io.get_executor());
    }
    ~Stack() {
        links->stop();
        transport.stop();
        client->stop();
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    Transport transport;
    std::shared_ptr<LinkLayer> links;
    std::shared_ptr<TcpClientInterface> client;
};

// How long a sender waits for room on its client's full interface queue before trying again.
constexpr auto send_pause = 50us;

int run(const Options& options) {
    bring_loopback_up();
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    const ScratchDir scratch("hub-bench");
    const fs::path& dir = scratch.path();

    const std::uint16_t port = free_port();
    Hub hub(node_command(options.node.value_or(VESK_NODE_BIN), dir, port), dir / "hub.log");
    const auto idle = wait_idle(hub.pid(), port, Clock::now() + 30s, [&] { return hub.exited(); });
    if (!idle) fail("the hub did not come up");

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::jthread> threads;
    for (int i = 0; i < options.threads; ++i) threads.emplace_back([&io] { io.run(); });

    // Clients from 127.10.0.1 on, one per address, 32 per /24; sinks from 127.9.0.0/24.
    auto client_address = [](int i) {
        return fmt::format("127.{}.{}.{}", 10 + i / (32 * 250), (i / 32) % 250, i % 32 + 1);
    };
    std::vector<std::unique_ptr<Stack>> sinks;
    std::vector<std::shared_ptr<Destination>> destinations;
    Tally tally(static_cast<std::size_t>(options.links + options.bulk),
                static_cast<std::size_t>(options.links));
    std::vector<Subscription> subscriptions;
    for (int s = 0; s < options.sinks; ++s) {
        sinks.push_back(std::make_unique<Stack>(io, port, fmt::format("127.9.0.{}", s + 1)));
        auto& transport = sinks.back()->transport;
        destinations.push_back(*Destination::create(transport.identity(), Direction::In,
                                                    DestinationType::Single, "bench",
                                                    {"hub", std::to_string(s)}));
        (void)transport.register_destination(destinations.back());
        subscriptions.push_back(transport.on_link_event([&tally](const LinkEvent& event) {
            if (event.kind == LinkEvent::Kind::Data) tally.heard(event.data);
        }));
    }
    std::vector<std::unique_ptr<Stack>> clients;
    for (int i = 0; i < options.clients; ++i) {
        clients.push_back(std::make_unique<Stack>(io, port, client_address(i)));
    }

    // Connects, by the clients' own account: every time one comes online. A client that lost
    // its connection waits its reconnect pause (seconds) before the next, so polling sees each.
    std::atomic<bool> watching{true};
    std::atomic<std::uint64_t> connects{0};
    std::jthread watcher([&] {
        std::vector<bool> online(clients.size(), false);
        while (watching) {
            for (std::size_t i = 0; i < clients.size(); ++i) {
                const bool now = clients[i]->client->is_online();
                if (now && !online[i]) ++connects;
                online[i] = now;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto setup_deadline = Clock::now() + 120s;
    auto all_online = [&] {
        for (auto& stack : clients) {
            if (!stack->client->is_online()) return false;
        }
        for (auto& stack : sinks) {
            if (!stack->client->is_online()) return false;
        }
        return true;
    };
    const bool connected = wait_until(setup_deadline, all_online);

    // The sinks announce until every client has a path to each.
    auto all_paths = [&] {
        for (auto& stack : clients) {
            for (auto& destination : destinations) {
                if (!stack->transport.has_path(destination->hash())) return false;
            }
        }
        return true;
    };
    while (!all_paths() && Clock::now() < setup_deadline) {
        for (int s = 0; s < options.sinks; ++s) {
            (void)sinks[static_cast<std::size_t>(s)]->transport.announce(
                destinations[static_cast<std::size_t>(s)]->hash());
        }
        wait_until(Clock::now() + 2s, all_paths);
    }

    // Link j goes from client j % N to sink j % S; the bulk links come after the paced ones.
    // Opened a few dozen at a time, as clients coming up one after another would.
    const int total_links = options.links + options.bulk;
    std::vector<std::shared_ptr<Link>> links(static_cast<std::size_t>(total_links));
    constexpr int in_flight = 48;
    for (int from = 0; from < total_links; from += in_flight) {
        const int to = std::min(total_links, from + in_flight);
        for (int j = from; j < to; ++j) {
            const auto& client = clients[static_cast<std::size_t>(
                j < options.links ? j % options.clients : j - options.links)];
            auto opened = client->links->open(
                destinations[static_cast<std::size_t>(j % options.sinks)]->hash(), LinkReuse::New);
            if (opened) links[static_cast<std::size_t>(j)] = *opened;
        }
        wait_until(Clock::now() + 20s, [&] {
            for (int j = from; j < to; ++j) {
                const auto& link = links[static_cast<std::size_t>(j)];
                if (link && link->status() == LinkStatus::Pending) return false;
            }
            return true;
        });
    }
    auto established = [&](int from, int to) {
        int up = 0;
        for (int j = from; j < to; ++j) {
            const auto& link = links[static_cast<std::size_t>(j)];
            up += link && link->is_established();
        }
        return up;
    };
    const int links_up = established(0, options.links);
    const int bulk_up = established(options.links, total_links);

    // A packet a second on every paced link, the links staggered over the second; the bulk
    // links back to back, each from a thread of its own.
    const auto cpu_before = cpu_us(hub.pid());
    const auto start = Clock::now() + 50ms;
    const auto seconds = static_cast<std::uint32_t>(std::ceil(options.seconds));
    const auto end = start + std::chrono::seconds(seconds);
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> paced_sent{0};
    std::atomic<std::uint64_t> send_failed{0};
    {
        std::vector<std::jthread> senders;
        for (int j = options.links; j < total_links; ++j) {
            const auto& link = links[static_cast<std::size_t>(j)];
            if (!link || !link->is_established()) continue;
            senders.emplace_back([&, j, link] {
                const auto step = options.bulk_rate > 0
                                      ? std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(1.0 / options.bulk_rate))
                                      : Clock::duration::zero();
                auto due = start;
                for (std::uint32_t sequence = 0; due < end; ++sequence) {
                    std::this_thread::sleep_until(due);
                    due = std::max(due + step, step > Clock::duration::zero()
                                                   ? Clock::now() - 3 * step
                                                   : Clock::now());
                    const auto data = payload(static_cast<std::uint32_t>(j), sequence, bulk_size);
                    send_waiting(*link, data, send_pause) ? ++sent : ++send_failed;
                }
            });
        }
        senders.emplace_back([&] {
            const auto step = std::chrono::duration_cast<Clock::duration>(1s) / options.links;
            for (std::uint32_t second = 0; second < seconds; ++second) {
                for (int j = 0; j < options.links; ++j) {
                    std::this_thread::sleep_until(start + std::chrono::seconds(second) + step * j);
                    const auto& link = links[static_cast<std::size_t>(j)];
                    if (!link || !link->is_established()) continue;
                    const auto data = payload(static_cast<std::uint32_t>(j), second, paced_size);
                    if (send_waiting(*link, data, send_pause)) {
                        ++sent;
                        ++paced_sent;
                    } else {
                        ++send_failed;
                    }
                }
            }
        });
    }
    // Delivery ends when everything is in, or when nothing more came for 3 s.
    wait_delivered([&] { return tally.count(); }, sent.load(), 3s);
    const auto cpu_after = cpu_us(hub.pid());
    const int links_standing = established(0, options.links);
    // Quiet: the links stay up, keep-alives only; what a busy minute allocated should go back.
    std::this_thread::sleep_for(std::chrono::duration<double>(options.quiet));
    const auto quiet = HubIdle::of(hub.pid());
    const auto peak_kb = status_kb(hub.pid(), "VmHWM");
    const bool hub_alive = !hub.exited();
    watching = false;
    watcher.join();

    for (const auto& link : links) {
        if (link) link->close();
    }
    clients.clear();
    sinks.clear();
    work.reset();
    io.stop();
    threads.clear();

    const std::uint64_t delivered = tally.count();
    const bool measured = cpu_before && cpu_after && hub_alive;
    const double cpu = measured ? cpu_after->total - cpu_before->total : -1.0;
    std::scoped_lock lock(tally.mutex);
    json report = {
        {"clients", options.clients},
        {"clients_connected", connected},
        {"links", options.links},
        {"links_up", links_up},
        {"links_standing_after_traffic", links_standing},
        {"bulk_links_up", bulk_up},
        {"connects", connects.load()},
        {"seconds", seconds},
        {"packets_sent", sent.load()},
        {"send_failed", send_failed.load()},
        {"packets_delivered", delivered},
        {"paced_sent", paced_sent.load()},
        {"paced_delivered", tally.paced_received},
        {"bulk_rate", options.bulk_rate},
        {"delivered_percent", sent.load() > 0 ? std::round(1e4 * static_cast<double>(delivered) /
                                                           static_cast<double>(sent.load())) /
                                                    100
                                              : 0.0},
        {"duplicates", tally.duplicates},
        {"corrupt", tally.corrupt},
        {"hub_cpu_us_per_packet",
         cpu >= 0 && delivered > 0
             ? json(std::round(cpu / static_cast<double>(delivered) * 100) / 100)
             : json(nullptr)},
        {"hub_idle_rss_kb", or_null(idle->rss_kb)},
        {"hub_peak_rss_kb", or_null(peak_kb)},
        {"hub_quiet_rss_kb", or_null(quiet.rss_kb)},
        {"hub_quiet_private_kb", or_null(quiet.private_kb)},
        {"hub_threads", or_null(quiet.threads)},
        {"hub_alive", hub_alive},
    };
    std::printf("%s\n", report.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    set_program_name("hub_bench");
    auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: hub_bench [--clients N] [--links M] [--bulk B] [--bulk-rate PPS] "
                     "[--sinks S] "
                     "[--seconds T] [--quiet Q] [--threads K] [--timeout S] [--node PATH]\n");
        return 2;
    }
    // Everything runs in a fresh network namespace: the hub can reach no other host.
    enter_namespace(argc, argv, "--in-namespace");
    start_time_limit(options->timeout);
    return run(*options);
}
