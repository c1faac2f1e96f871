// Relay benchmark: sources and sinks on the stack, with a hub program between them that
// routes their links (the whole node by default), all on loopback inside a network namespace
// of the benchmark's own. Prints one JSON line: link packets per second delivered, lost packets,
// the hub's CPU time per delivered packet (in all, and in user space alone: the rest is the
// kernel's socket work and wake-ups), its memory and threads when idle and its peak resident
// memory.
//
// usage: relay_bench [--packets N] [--size BYTES] [--timeout S] [--slow-sink PPS] [--sink-pps PPS]
//                    [--rate PACKETS_PER_S] [--links N] [--sources K] [--hub-cpus LIST]
//                    [--node PATH | --hub-cmd 'COMMAND']
//
// --packets N is the count over all sources (default 50,000; with --rate, ten seconds' worth).
// Without --rate each source sends as fast as its interface takes the packets; --rate paces
// them on a fixed schedule, PACKETS_PER_S in total over all sources, so that the hub sees an
// application's pace rather than bulk. --links N: each source opens N links to its sink and
// sends round-robin over them. --sources K: K source/sink pairs, each end with a stack and
// connection of its own, each source sending from a thread of its own.
//
// --hub-cpus LIST runs the hub under "taskset -c LIST" (default: the last CPU the benchmark
// may use; "all": not pinned); the benchmark's own threads keep off those CPUs when others
// are left. --node PATH runs that vesk-node binary as the hub, with the same configuration,
// so that two builds are measured with one driver.
//
// --sink-pps PPS: every sink reads its connection at about PPS packets per second, so that the
// hub meets a steady reader slower than the source; "links_up" tells whether every link still
// stood at the end.
//
// --slow-sink PPS adds a second sink behind the hub that reads its connection at about PPS
// packets per second; the first source sends every packet to both sinks in turn over its one
// connection, and the figures of the prompt sinks are printed with those of the slow one
// ("slow_sink_delivered"), so that one sees whether the slow one holds the others up.
//
// COMMAND runs under /bin/sh (as "exec COMMAND", so that its process is the one measured) with
// these placeholders replaced:
//   {port}       the port on 127.0.0.1 that the hub must listen on; the sources connect there
//   {sink_port}  the port on 127.0.0.1 where the sink listens; when COMMAND names it, the hub
//                must connect there (one source only), otherwise the sinks connect to {port}
//                as the sources do
//   {dir}        a scratch directory for the hub's files, removed afterwards
// Without --hub-cmd the hub is the vesk-node of this build with a TCP server on {port}, no TCP
// clients, and the services that reach for other hosts switched off; sources and sinks all
// connect to it.

#include <nlohmann/json.hpp>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/tcp_interface.h"
#include "rns/transport.h"
#include "support/stack_peer.h"

namespace {

using namespace vesk::rns;
using namespace vesk::bench;
using vesk::testing::StackPeer;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

struct Options {
    int packets = 50'000;  // over all sources
    int size = 400;
    double timeout = 120;  // the whole run, whatever happens
    std::optional<std::string> hub_cmd;
    std::optional<std::string> node;  // a vesk-node binary other than this build's
    int slow_sink_pps = 0;            // 0: no slow sink
    int sink_pps = 0;                 // every sink's reading pace; 0: as fast as it can
    double rate = 0;                  // packets per second over all sources; 0: bulk
    int links = 1;                    // per source
    int sources = 1;
    std::optional<std::string> hub_cpus;  // taskset list or "all"; default: the last CPU
    bool in_namespace = false;
};

// The CPUs of a taskset list such as "0-3,7"; nullopt when it is not one.
std::optional<std::vector<int>> parse_cpu_list(const std::string& text) {
    std::vector<int> cpus;
    std::istringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
        const auto dash = item.find('-');
        try {
            std::size_t used = 0;
            const int first = std::stoi(item.substr(0, dash), &used);
            if (used != (dash == std::string::npos ? item.size() : dash)) return std::nullopt;
            int last = first;
            if (dash != std::string::npos) {
                const std::string rest = item.substr(dash + 1);
                last = std::stoi(rest, &used);
                if (used != rest.size()) return std::nullopt;
            }
            if (first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
            for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (cpus.empty()) return std::nullopt;
    return cpus;
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    bool packets_given = false;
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
                packets_given = true;
            } else if (arg == "--size") {
                options.size = std::stoi(value);
            } else if (arg == "--timeout") {
                options.timeout = std::stod(value);
            } else if (arg == "--sink-pps") {
                options.sink_pps = std::stoi(value);
            } else if (arg == "--slow-sink") {
                options.slow_sink_pps = std::stoi(value);
            } else if (arg == "--rate") {
                options.rate = std::stod(value);
                if (!(options.rate > 0)) return std::nullopt;
            } else if (arg == "--links") {
                options.links = std::stoi(value);
            } else if (arg == "--sources") {
                options.sources = std::stoi(value);
            } else if (arg == "--hub-cpus") {
                if (value != "all" && !parse_cpu_list(value)) return std::nullopt;
                options.hub_cpus = value;
            } else if (arg == "--node") {
                options.node = value;
            } else if (arg == "--hub-cmd") {
                options.hub_cmd = value;
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Ten seconds' worth by default, so that a paced run is long enough to be steady.
    if (options.rate > 0 && !packets_given) {
        options.packets =
            static_cast<int>(std::min(std::llround(options.rate * 10), 100'000'000LL));
        options.packets = std::max(options.packets, options.sources);
    }
    // A hub that dials the sink reaches one sink only.
    const bool hub_dials_sink =
        options.hub_cmd && options.hub_cmd->find("{sink_port}") != std::string::npos;
    // 1,024: the sink takes as many inbound links from one peer (the hub) before it evicts;
    // each pair is three threads of ours, so 64 of them already crowd a large machine.
    if (options.packets < 1 || options.size < 5 || options.size > 8000 ||
        options.slow_sink_pps < 0 || options.sink_pps < 0 || options.links < 1 ||
        options.links > 1024 || options.sources < 1 || options.sources > 64 ||
        options.packets < options.sources || (options.hub_cmd && options.node) ||
        (hub_dials_sink && options.sources > 1)) {
        return std::nullopt;
    }
    return options;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Resolves the hub's CPUs ("all": none) and keeps the calling thread, and so every thread it
// starts, off them while other CPUs are left. The default is the last CPU we may use.
std::string keep_off_hub_cpus(const std::optional<std::string>& hub_cpus) {
    cpu_set_t own;
    CPU_ZERO(&own);
    if (::sched_getaffinity(0, sizeof own, &own) != 0) fail("cannot read the CPU affinity");
    std::string list;
    if (hub_cpus) {
        list = *hub_cpus;
    } else {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &own)) list = std::to_string(cpu);
        }
    }
    if (list == "all") return list;
    cpu_set_t rest = own;
    const auto hub_set = parse_cpu_list(list);  // checked by parse()
    for (const int cpu : *hub_set) CPU_CLR(cpu, &rest);
    if (CPU_COUNT(&rest) > 0 && ::sched_setaffinity(0, sizeof rest, &rest) != 0) {
        fail("cannot keep off the hub's CPUs");
    }
    return list;
}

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
// take that long per packet (its I/O thread is the reader of its connection). The handler
// shares the tally: it may still run on that thread while the sink is taken apart.
std::function<void(const LinkEvent&)> counting(std::shared_ptr<Tally> tally,
                                               Clock::duration pace = {}) {
    return [tally, pace](const LinkEvent& event) {
        if (event.kind != LinkEvent::Kind::Data || event.data.size() < 5 || event.data[0] != 'D')
            return;
        if (pace > Clock::duration::zero()) std::this_thread::sleep_for(pace);
        const std::uint32_t sequence = std::uint32_t{event.data[1]} << 24 |
                                       std::uint32_t{event.data[2]} << 16 |
                                       std::uint32_t{event.data[3]} << 8 | event.data[4];
        const auto now = Clock::now();
        std::scoped_lock lock(tally->mutex);
        if (sequence >= tally->seen.size()) return;
        if (tally->seen[sequence]) {
            ++tally->duplicates;
            return;
        }
        tally->seen[sequence] = true;
        ++tally->received;
        if (!tally->first) tally->first = now;
        tally->last = now;
    };
}

// A sink: its stack, what it counted, and the destination its source links to.
struct Sink {
    Sink(int packets, const std::string& aspect, Clock::duration pace = {}) {
        tally->seen.assign(static_cast<std::size_t>(packets), false);
        subscription = peer.transport().on_link_event(counting(tally, pace));
        destination = *Destination::create(peer.transport().identity(), Direction::In,
                                           DestinationType::Single, "bench", {aspect});
        (void)peer.transport().register_destination(destination);
    }

    StackPeer peer;
    std::shared_ptr<Tally> tally = std::make_shared<Tally>();
    Subscription subscription;
    std::shared_ptr<Destination> destination;
};

// One source with its sink; the source's counts are written by its sending thread only.
struct Pair {
    Pair(int share, Clock::duration pace) : sink(share, "sink", pace), packets(share) {}

    Sink sink;
    StackPeer source;
    std::vector<std::shared_ptr<Link>> links;
    int packets;  // this source's share of the run
    int sent = 0;
    int send_failed = 0;
    Clock::time_point done{};
};

// The sink announces until the source has a path through the hub; then the source opens
// `count` links to it, one at a time, as an application would.
std::vector<std::shared_ptr<Link>> open_links(StackPeer& source, Sink& sink, int count) {
    const auto& hash = sink.destination->hash();
    bool heard = false;
    for (int attempt = 0; attempt < 100 && !heard; ++attempt) {
        (void)sink.peer.transport().announce(hash);
        heard = wait_until(Clock::now() + 200ms, [&] { return source.transport().has_path(hash); });
    }
    if (!heard) fail("the sink's announce did not reach the source through the hub");
    std::vector<std::shared_ptr<Link>> links;
    for (int i = 0; i < count; ++i) {
        auto opened = source.links().open(hash, LinkReuse::New);
        if (!opened) fail("link: " + opened.error().message());
        auto link = *opened;
        if (!wait_until(Clock::now() + 20s, [&] { return link->is_established(); })) {
            fail("the link through the hub did not come up");
        }
        links.push_back(std::move(link));
    }
    return links;
}

// How long a source waits for room on its full interface queue before trying again.
constexpr auto send_pause = 20us;

// One source's run from `start` on: its packets round-robin over its links (each also to the
// slow sink when there is one), back to back or, with `interval`, one per interval.
void send_all(Pair& pair, const std::shared_ptr<Link>& slow_link, int size,
              std::optional<Clock::duration> interval, Clock::time_point start) {
    Bytes payload(static_cast<std::size_t>(size), 'x');
    payload[0] = 'D';
    std::this_thread::sleep_until(start);
    // A source that fell behind by more than this many packets (a stall, a busy CPU) moves its
    // schedule on rather than making up for it in a burst.
    constexpr int catch_up = 3;
    auto due = start;
    for (int i = 0; i < pair.packets; ++i) {
        if (interval) {
            const auto now = Clock::now();
            if (now < due) {
                std::this_thread::sleep_until(due);
            } else {
                due = std::max(due, now - catch_up * *interval);
            }
            due += *interval;
        }
        for (int b = 0; b < 4; ++b) payload[1 + b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
        const auto& link = pair.links[static_cast<std::size_t>(i) % pair.links.size()];
        send_waiting(*link, payload, send_pause) ? ++pair.sent : ++pair.send_failed;
        if (slow_link) (void)send_waiting(*slow_link, payload, send_pause);
    }
    pair.done = Clock::now();
}

std::uint64_t received(Tally& tally) {
    std::scoped_lock lock(tally.mutex);
    return tally.received;
}

int run(const Options& options, const std::string& hub_cpus) {
    bring_loopback_up();
    const ScratchDir scratch("relay-bench");
    const fs::path& dir = scratch.path();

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
        command = node_command(options.node.value_or(VESK_NODE_BIN), dir, hub_port);
    }
    // taskset execs the command, so the hub's process stays the one measured.
    if (hub_cpus != "all") command = "taskset -c " + hub_cpus + " " + command;

    std::vector<std::unique_ptr<Pair>> pairs;
    for (int k = 0; k < options.sources; ++k) {
        const int share =
            options.packets / options.sources + (k < options.packets % options.sources ? 1 : 0);
        pairs.push_back(std::make_unique<Pair>(
            share, options.sink_pps > 0 ? std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(1.0 / options.sink_pps))
                                        : Clock::duration{}));
    }
    Pair& first = *pairs.front();
    if (hub_dials_sink) first.sink.peer.listen_on("127.0.0.1", sink_port);

    std::optional<Sink> slow;
    if (options.slow_sink_pps > 0) {
        slow.emplace(first.packets, "slow",
                     std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(1.0 / options.slow_sink_pps)));
    }

    Hub hub(command, dir / "hub.log");
    const auto deadline = Clock::now() + 30s;
    const auto idle = wait_idle(hub.pid(), hub_port, deadline, [&] { return hub.exited(); });
    if (!idle) fail("the hub did not come up (see its log: run with --hub-cmd to debug)");
    for (auto& pair : pairs) {
        if (!hub_dials_sink) pair->sink.peer.connect_to("127.0.0.1", hub_port);
        pair->source.connect_to("127.0.0.1", hub_port);
    }
    if (slow) slow->peer.connect_to("127.0.0.1", hub_port);
    auto all_online = [&] {
        for (auto& pair : pairs) {
            if (!pair->sink.peer.online() || !pair->source.online()) return false;
        }
        return !slow || slow->peer.online();
    };
    if (!wait_until(deadline, [&] { return all_online() || hub.exited(); }) || hub.exited()) {
        fail("the hub did not come up (see its log: run with --hub-cmd to debug)");
    }

    for (auto& pair : pairs) pair->links = open_links(pair->source, pair->sink, options.links);
    std::shared_ptr<Link> slow_link;
    if (slow) slow_link = open_links(first.source, *slow, 1).front();

    const auto cpu_before = cpu_us(hub.pid());
    // Paced: each source sends every `sources` / rate, the sources staggered by 1 / rate.
    std::optional<Clock::duration> interval;
    Clock::duration stagger{};
    if (options.rate > 0) {
        stagger = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / options.rate));
        interval = stagger * options.sources;
    }
    const auto started = Clock::now() + 20ms;  // every sending thread is up by then
    {
        std::vector<std::jthread> senders;
        for (int k = 0; k < options.sources; ++k) {
            senders.emplace_back(send_all, std::ref(*pairs[static_cast<std::size_t>(k)]),
                                 k == 0 ? slow_link : nullptr, options.size, interval,
                                 started + stagger * k);
        }
    }
    int sent = 0, send_failed = 0;
    auto sent_at = started;
    for (const auto& pair : pairs) {
        sent += pair->sent;
        send_failed += pair->send_failed;
        sent_at = std::max(sent_at, pair->done);
    }
    auto delivered = [&] {
        std::uint64_t count = 0;
        for (auto& pair : pairs) count += received(*pair->sink.tally);
        return count;
    };
    // Delivery ends when everything is in, or when nothing more came for 10 s: a loaded
    // machine may leave a paced sink without the CPU for seconds.
    wait_delivered(delivered, static_cast<std::uint64_t>(sent), 10s);
    const auto cpu_after = cpu_us(hub.pid());
    const auto peak_kb = status_kb(hub.pid(), "VmHWM");
    const bool hub_alive = !hub.exited();
    bool links_up = true;
    int timed_out = 0, closed_by_sink = 0;  // how the links that fell ended
    for (auto& pair : pairs) {
        for (const auto& link : pair->links) {
            links_up = links_up && link->status() == LinkStatus::Active;
            timed_out += link->teardown_reason() == TeardownReason::Timeout;
            closed_by_sink += link->teardown_reason() == TeardownReason::DestinationClosed;
        }
    }
    for (auto& pair : pairs) {
        for (const auto& link : pair->links) (void)pair->source.links().close(link->id());
    }
    std::uint64_t slow_delivered = 0;
    if (slow_link) {
        (void)first.source.links().close(slow_link->id());
        slow_delivered = received(*slow->tally);
    }

    std::uint64_t total = 0, duplicates = 0;
    std::optional<Clock::time_point> first_delivery;
    Clock::time_point last_delivery{};
    for (auto& pair : pairs) {
        Tally& tally = *pair->sink.tally;
        std::scoped_lock lock(tally.mutex);
        total += tally.received;
        duplicates += tally.duplicates;
        if (!tally.first) continue;
        first_delivery = first_delivery ? std::min(*first_delivery, *tally.first) : *tally.first;
        last_delivery = std::max(last_delivery, tally.last);
    }
    const double span = first_delivery
                            ? std::chrono::duration<double>(last_delivery - *first_delivery).count()
                            : 0.0;
    const bool measured = cpu_before && cpu_after && hub_alive;
    const double cpu = measured ? cpu_after->total - cpu_before->total : -1.0;
    const double user_cpu = measured ? cpu_after->user - cpu_before->user : -1.0;
    auto per_packet = [total](double us) {
        return us >= 0 && total > 0 ? json(std::round(us / static_cast<double>(total) * 100) / 100)
                                    : json(nullptr);
    };
    std::string hub_name = "vesk-node";
    if (options.hub_cmd) hub_name = *options.hub_cmd;
    if (options.node) hub_name = *options.node;
    json report = {
        {"hub", hub_name},
        {"packet_size", options.size},
        {"packets_sent", sent},
        {"send_failed", send_failed},
        {"packets_delivered", total},
        {"packets_lost", static_cast<std::uint64_t>(sent) - total},
        {"duplicates", duplicates},
        {"delivered_per_s", span > 0 ? std::round(static_cast<double>(total) / span) : 0.0},
        {"source_per_s",
         std::round(sent / std::chrono::duration<double>(sent_at - started).count())},
        {"hub_cpu_us_per_packet", per_packet(cpu)},
        {"hub_user_us_per_packet", per_packet(user_cpu)},
        {"hub_peak_rss_kb", or_null(peak_kb)},
        {"hub_alive", hub_alive},
        {"links_up", links_up},
        {"links_timed_out", timed_out},
        {"links_closed_by_sink", closed_by_sink},
        {"rate", options.rate > 0 ? json(options.rate) : json(nullptr)},
        {"links", options.links},
        {"sources", options.sources},
        {"hub_cpus", hub_cpus},
        {"hub_idle_rss_kb", or_null(idle->rss_kb)},
        {"hub_idle_private_kb", or_null(idle->private_kb)},
        {"hub_threads", or_null(idle->threads)},
    };
    if (slow) {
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
        std::fprintf(
            stderr,
            "usage: relay_bench [--packets N] [--size BYTES] [--timeout S] "
            "[--slow-sink PPS] [--sink-pps PPS] [--rate PACKETS_PER_S] [--links N] [--sources K] "
            "[--hub-cpus LIST|all] [--node PATH | --hub-cmd 'COMMAND with {port}, "
            "{sink_port}, {dir}']\n");
        return 2;
    }
    // Everything runs in a fresh network namespace: the hub can reach no other host.
    set_program_name("relay_bench");
    enter_namespace(argc, argv, "--in-namespace");
    // Before any thread starts, so that all of ours inherit it.
    const std::string hub_cpus = keep_off_hub_cpus(options->hub_cpus);
    start_time_limit(options->timeout);
    return run(*options, hub_cpus);
}
