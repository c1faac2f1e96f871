// A peer on the stack alone, driven by JSON lines on standard input, for measuring the stack
// from outside (see bench/rns_bench.sh). Events go to standard output, one JSON object per
// line; nothing else is written there. Only 127.0.0.1 is bound or connected to.

#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/routing.h"
#include "rns/tcp_interface.h"
#include "rns/transport.h"

namespace {

using namespace vesk::rns;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux

// Set during static initialisation, before main runs, so "startup_ms" in the ready event covers
// argument parsing and bringing the stack up, but not the loading of the program.
const auto process_start = Clock::now();

// Seconds since the clock's epoch rather than since the start of this process: on Linux that epoch
// is shared, so a stamp from the source can be set against one from the sink on the same machine.
double monotonic() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Events come from the command thread and from the I/O thread; this keeps their lines from mixing.
std::mutex out_mutex;
// The text is built before the lock is taken, so that the lock covers the write alone. The flush
// is needed because standard output is block-buffered on a pipe, and a driver waiting for an
// answer would otherwise not see it.
void emit(const json& event) {
    const std::string line = event.dump() + "\n";
    std::scoped_lock lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void emit_error(const std::string& message) { emit({{"ev", "error"}, {"message", message}}); }

struct Options {
    std::string role;
    // -1 means not given; the range check at the end of parse() then refuses the run, which makes
    // --port compulsory.
    int port = -1;
    bool transport = false;
    double child_timeout = 120;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves `i` on to the value, so the loop does not take it for an option; empty when the
        // option is the last argument.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--transport") {
            options.transport = true;
        } else if (arg == "--role" || arg == "--port" || arg == "--child-timeout" ||
                   arg == "--ref" || arg == "--configdir" || arg == "--loglevel") {
            // --ref, --configdir and --loglevel must have a value like the others, but it is read
            // and dropped: they change nothing here.
            auto v = value();
            if (!v) return std::nullopt;
            try {
                if (arg == "--role") options.role = *v;
                if (arg == "--port") options.port = std::stoi(*v);
                if (arg == "--child-timeout") options.child_timeout = std::stod(*v);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    // Port 0 passes for a sink, which binds it, but not for a source, which needs a port to
    // connect to.
    if ((options.role != "sink" && options.role != "source") || options.port < 0 ||
        options.port > 65535 || (options.role == "source" && options.port == 0)) {
        return std::nullopt;
    }
    return options;
}

// One line of standard input without its line end; false at end of input. Plain read(2):
// iostreams would add their locale set-up to an otherwise lean process.
bool read_line(std::string& line) {
    // Holds what was read beyond the last line returned, so it must outlive the call. It has no
    // lock: the command loop has to stay the one caller.
    static std::string buffer;
    line.clear();
    for (;;) {
        // Looked for before reading, so that commands which arrived together are served without
        // blocking: after one read of "a\nb\n" the first call returns "a" and the next returns "b"
        // with no read(2) at all.
        auto end = buffer.find('\n');
        if (end != std::string::npos) {
            line.assign(buffer, 0, end);
            buffer.erase(0, end + 1);
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            // A signal is no end of input. Other read errors are treated like one.
            if (n < 0 && errno == EINTR) continue;
            // Input that ends without a newline still yields its last line; the call after that
            // finds the buffer empty and returns false.
            line.swap(buffer);
            buffer.clear();
            return !line.empty();
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// Serves for destinations and link ids alike. The key is checked first because operator[] on a
// const object requires it to exist. Callers turn an empty result into an error event of their
// own.
std::optional<TruncatedHash> hash_arg(const json& command, const char* key) {
    if (!command.contains(key) || !command[key].is_string()) return std::nullopt;
    return truncated_hash_from_hex(command[key].get<std::string>());
}

// What the link event handlers hand to the command loop.
struct Waits {
    // Guards all four maps. `changed` is notified after an outbound event was recorded or a ping
    // could not be sent.
    std::mutex mutex;
    std::condition_variable changed;
    // A map rather than a bare signal: a link may come up before cmd_link() starts to wait, and
    // its entry is then found at once. Entries stay for the life of the peer.
    std::map<LinkId, Clock::time_point> established;
    // Presence is what counts; the value is never anything but true.
    std::map<LinkId, bool> closed;
    std::map<std::uint32_t, Clock::time_point> echoes;               // sequence → arrival
    // Three states: no entry while the ping has not run on the I/O thread yet, a time once it was
    // sent, an empty value when the send failed.
    std::map<std::uint32_t, std::optional<Clock::time_point>> sent;  // empty: send failed
};

// Commands run one at a time on the thread that calls run() and may block there; the stack works
// on io_thread_ meanwhile. The two meet in waits_ (links and echoes) and in the counters under
// stats_mutex_, each with its own lock.
class Peer {
public:
    explicit Peer(const Options& options) : options_(options) {}

    int run();

private:
    void start_stack();
    void on_inbound(const LinkEvent& event);
    void on_outbound(const LinkEvent& event);
    bool wait_for_path(const DestinationHash& destination, Clock::time_point deadline);
    void handle(const json& command);
    void cmd_path(const json& command);
    void cmd_announce(const json& command);
    void cmd_link(const json& command);
    void cmd_rtt(const json& command);
    void cmd_bulk(const json& command);
    std::shared_ptr<Link> link_arg(const json& command);

    const Options options_;
    boost::asio::io_context io_;
    // Keeps io_.run() from returning while no handler is pending; released at shutdown.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread io_thread_;
    std::unique_ptr<Transport> transport_;
    std::shared_ptr<LinkLayer> links_;
    std::shared_ptr<TransportRouter> router_;
    // Exactly one of server_ and client_ is set, by role; run() and handle() tell the role by
    // which one it is.
    std::shared_ptr<TcpServerInterface> server_;
    std::shared_ptr<TcpClientInterface> client_;
    std::shared_ptr<Destination> sink_;
    std::vector<std::shared_ptr<Destination>> announced_;
    Subscription announce_subscription_;
    Subscription inbound_subscription_;
    Subscription outbound_subscription_;
    Waits waits_;

    // Guards the four receive counters below, which on_inbound() writes and the "stats" command
    // reads. They are never reset, so a driver measuring one burst has to take differences.
    std::mutex stats_mutex_;
    std::uint64_t rx_ = 0;
    std::uint64_t rx_bytes_ = 0;
    // First and last arrival in monotonic() seconds, empty until data was counted.
    std::optional<double> first_;
    std::optional<double> last_;
};

void Peer::start_stack() {
    // Must come before the thread starts: without a guard, run() would find nothing to do and
    // return at once.
    work_.emplace(io_.get_executor());
    io_thread_ = std::thread([this] { io_.run(); });
    // A new identity for every run, so the destination hashes differ each time; a driver has to
    // take the sink's from the ready event.
    transport_ = std::make_unique<Transport>(Identity::generate());
    links_ = LinkLayer::attach(*transport_);
    links_->start(io_.get_executor());
    transport_->start(io_.get_executor());
    if (options_.transport) {
        router_ = TransportRouter::attach(*transport_);
        router_->start(io_.get_executor());
    }
    announce_subscription_ = transport_->on_announce([](const AnnounceEvent& event) {
        emit({{"ev", "announce_seen"},
              {"dest", to_hex(view(event.destination))},
              {"t", monotonic()}});
    });
    // Subscribed before an interface is added below, so that no event from a connection can come
    // before its handler.
    inbound_subscription_ =
        transport_->on_link_event([this](const LinkEvent& event) { on_inbound(event); });
    outbound_subscription_ =
        links_->on_outbound_event([this](const LinkEvent& event) { on_outbound(event); });

    if (options_.role == "sink") {
        sink_ = *Destination::create(transport_->identity(), Direction::In, DestinationType::Single,
                                     "bench", {"sink"});
        (void)transport_->register_destination(sink_);
        TcpServerOptions server_options;
        server_options.listen_ip = "127.0.0.1";
        server_options.listen_port = static_cast<std::uint16_t>(options_.port);
        server_ = std::make_shared<TcpServerInterface>(server_options);
        transport_->add_interface(server_);
        server_->start(io_.get_executor());
    } else {
        TcpClientOptions client_options;
        client_options.host = "127.0.0.1";
        client_options.port = static_cast<std::uint16_t>(options_.port);
        // Short waits, so that a source started a little before its sink still gets connected
        // within the 10 s that run() allows.
        client_options.reconnect_wait = 100ms;
        client_options.reconnect_wait_max = 1s;
        client_ = std::make_shared<TcpClientInterface>(client_options);
        transport_->add_interface(client_);
        client_->start(io_.get_executor());
    }
}

void Peer::on_inbound(const LinkEvent& event) {
    switch (event.kind) {
    case LinkEvent::Kind::Established: {
        // The link may be gone from the layer by now; the event is then reported with 0 for both
        // sizes.
        auto link = links_->find_inbound(event.link_id);
        emit({{"ev", "link_active"},
              {"link_id", to_hex(view(event.link_id))},
              {"t", monotonic()},
              {"mtu", link ? link->mtu() : 0},
              {"mdu", link ? link->mdu() : 0}});
        break;
    }
    case LinkEvent::Kind::Data: {
        // A ping from cmd_rtt() goes back unchanged and is left out of the counters, so round-trip
        // runs do not disturb the figures of a bulk run, whose payloads start with 'D'.
        if (!event.data.empty() && event.data[0] == 'E') {
            if (auto link = links_->find_inbound(event.link_id)) (void)link->send(event.data);
            break;
        }
        // Read before the lock, so that waiting for a "stats" command does not shift the arrival
        // time.
        const double now = monotonic();
        std::scoped_lock lock(stats_mutex_);
        ++rx_;
        rx_bytes_ += event.data.size();
        if (!first_) first_ = now;
        last_ = now;
        break;
    }
    case LinkEvent::Kind::Closed:
    case LinkEvent::Kind::Other: break;
    }
}

void Peer::on_outbound(const LinkEvent& event) {
    // Taken first, so that neither the lock nor the map insertion adds to the measured time.
    const auto now = Clock::now();
    {
        std::scoped_lock lock(waits_.mutex);
        switch (event.kind) {
        case LinkEvent::Kind::Established: waits_.established[event.link_id] = now; break;
        case LinkEvent::Kind::Closed: waits_.closed[event.link_id] = true; break;
        case LinkEvent::Kind::Data:
            // The layout cmd_rtt() writes: 'E', then the sequence number with its high byte first.
            // Bytes 0, 0, 1, 2 after the 'E' give 258.
            if (event.data.size() >= 5 && event.data[0] == 'E') {
                const std::uint32_t sequence = static_cast<std::uint32_t>(event.data[1]) << 24 |
                                               static_cast<std::uint32_t>(event.data[2]) << 16 |
                                               static_cast<std::uint32_t>(event.data[3]) << 8 |
                                               event.data[4];
                waits_.echoes[sequence] = now;
            }
            break;
        case LinkEvent::Kind::Other: break;
        }
    }
    // After the lock is released, so that the woken command thread does not run straight into it.
    waits_.changed.notify_all();
}

// Polls, so a path is noticed up to about 100 us after it appears. The path is looked up before
// the deadline, so one already known succeeds even when the deadline has passed.
bool Peer::wait_for_path(const DestinationHash& destination, Clock::time_point deadline) {
    while (!transport_->has_path(destination)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

void Peer::cmd_path(const json& command) {
    auto destination = hash_arg(command, "dest");
    if (!destination) return emit_error("path: bad dest");
    const auto started = Clock::now();
    bool ok = transport_->has_path(*destination);
    // A known path is answered at once with nearly 0 ms and no request is sent; to time a request,
    // the driver must ask for a destination this peer has not heard of.
    if (!ok) {
        auto sent = transport_->request_path(*destination);
        if (!sent) return emit_error("path: " + sent.error().message());
        ok = wait_for_path(*destination, started + 10s);
    }
    // Looked up again, as the wait may have run out; "hops" is then 0 and "ok" is what tells the
    // cases apart.
    const auto path = transport_->path(*destination);
    emit({{"ev", "path"},
          {"ok", ok},
          {"ms", ms_between(started, Clock::now())},
          {"hops", path ? path->hops : 0}});
}

void Peer::cmd_announce(const json& command) {
    if (!command.contains("names") || !command["names"].is_array()) {
        return emit_error("announce: names must be a list");
    }
    json items = json::array();
    for (const auto& name : command["names"]) {
        // Names are handled one by one, so an error at the third leaves the first two registered
        // and announced, with an error event instead of "announced".
        if (!name.is_string()) return emit_error("announce: names must be texts");
        auto destination =
            Destination::create(transport_->identity(), Direction::In, DestinationType::Single,
                                "bench", {"src", name.get<std::string>()});
        if (!destination) return emit_error("announce: " + destination.error().message());
        if (auto registered = transport_->register_destination(*destination); !registered) {
            return emit_error("announce: " + registered.error().message());
        }
        announced_.push_back(*destination);
        // Two stamps enclose the call, since the packet leaves somewhere in between; an
        // "announce_seen" time from another peer can be set against either.
        const double before = monotonic();
        auto sent = transport_->announce((*destination)->hash());
        const double after = monotonic();
        if (!sent) return emit_error("announce: " + sent.error().message());
        items.push_back({{"dest", (*destination)->hex_hash()}, {"t", before}, {"t_after", after}});
    }
    emit({{"ev", "announced"}, {"items", items}});
}

void Peer::cmd_link(const json& command) {
    auto destination = hash_arg(command, "dest");
    if (!destination) return emit_error("link: bad dest");
    // The same moment twice: an absolute stamp to compare with the sink's "link_active", and a
    // time point for the local duration.
    const double t_request = monotonic();
    const auto started = Clock::now();
    // One limit for the path and the link together: if the path takes 4 s, 6 s are left for the
    // link to come up.
    const auto deadline = started + 10s;
    // With the destination not yet known, its path is asked for first, and that time counts
    // towards "setup_ms". The outcomes are ignored, because open() reports the error if this did
    // not help.
    if (!transport_->recall(*destination)) {
        (void)transport_->request_path(*destination);
        (void)wait_for_path(*destination, deadline);
    }
    auto opened = links_->open(*destination);
    if (!opened) return emit_error("link: " + opened.error().message());
    auto link = *opened;
    bool ok = false;
    Clock::time_point active_at{};
    {
        std::unique_lock lock(waits_.mutex);
        // A closed link ends the wait early instead of using up the deadline. The condition is
        // tested under the lock before sleeping, so an event that came first is not missed.
        waits_.changed.wait_until(lock, deadline, [&] {
            return waits_.established.count(link->id()) != 0 ||
                   waits_.closed.count(link->id()) != 0 || link->is_established();
        });
        auto it = waits_.established.find(link->id());
        ok = it != waits_.established.end() || link->is_established();
        // The handler's stamp leaves out the time this thread took to wake. Without one the
        // present time stands in, so for a failed link "setup_ms" is how long was waited.
        active_at = it != waits_.established.end() ? it->second : Clock::now();
    }
    emit({{"ev", "link"},
          {"ok", ok},
          {"link_id", to_hex(view(link->id()))},
          {"t_req", t_request},
          {"setup_ms", ms_between(started, active_at)},
          {"ref_rtt_ms", std::chrono::duration<double, std::milli>(link->rtt()).count()},
          {"mtu", link->mtu()},
          {"mdu", link->mdu()}});
}

// Null for a missing or malformed id as well as for an unknown link, so callers need a single
// check.
std::shared_ptr<Link> Peer::link_arg(const json& command) {
    auto id = hash_arg(command, "link_id");
    return id ? links_->find(*id) : nullptr;
}

// Sends one ping at a time and waits for its echo, so the samples show the delay of an idle link,
// not of a queue.
void Peer::cmd_rtt(const json& command) {
    auto link = link_arg(command);
    const auto n = command.value("n", 0);
    const auto size = command.value("size", 32);
    if (!link) return emit_error("rtt: no such link");
    // Five bytes are the marker and the sequence number; anything shorter would be written past
    // its end below.
    if (size < 5 || n < 0) return emit_error("rtt: size must be at least 5");
    json samples = json::array();
    int lost = 0;
    for (int i = 0; i < n; ++i) {
        Bytes payload(static_cast<std::size_t>(size), 0);
        const auto sequence = static_cast<std::uint32_t>(i);
        payload[0] = 'E';
        for (int b = 0; b < 4; ++b)
            payload[1 + b] = static_cast<std::uint8_t>(sequence >> (24 - 8 * b));
        // Sent from the I/O thread, as a service on the stack sends: the sample is the
        // stack's round trip, not this program's hand-over from its command thread.
        const auto started = Clock::now();
        // Owns its payload and a share of the link, since it may still be queued when the wait
        // below has timed out.
        auto ping = [this, link, payload = std::move(payload), sequence] {
            const auto at = Clock::now();
            auto sent = link->send(payload);
            std::scoped_lock lock(waits_.mutex);
            // The time before the send is recorded once the send has returned. The echo is handled
            // on this same thread, so it cannot be stored before this entry is.
            waits_.sent[sequence] = sent ? std::optional(at) : std::nullopt;
            // Only a failure ends the wait; waking the command thread for nothing would put
            // its wake-up between the send and the echo on this thread.
            if (!sent) waits_.changed.notify_all();
        };
        boost::asio::post(io_, std::move(ping));
        std::unique_lock lock(waits_.mutex);
        // True when the echo came or the send failed, false after 1 s; the next check separates
        // the first two.
        const bool echoed = waits_.changed.wait_until(lock, started + 1s, [&] {
            return waits_.echoes.count(sequence) != 0 ||
                   (waits_.sent.count(sequence) != 0 && !waits_.sent[sequence]);
        });
        if (echoed && waits_.sent[sequence]) {
            samples.push_back(ms_between(*waits_.sent[sequence], waits_.echoes[sequence]));
        } else {
            ++lost;
        }
        // Cleared for every ping. The echo of one given up earlier may still arrive, but it
        // carries an older number, so the current wait passes over it.
        waits_.echoes.clear();
        waits_.sent.clear();
        lock.unlock();
        // Counted from the start of this ping: after a 2 ms round trip it sleeps 8 ms, after one
        // of 10 ms or more not at all. That makes at most 100 pings a second.
        std::this_thread::sleep_until(started + 10ms);
    }
    emit({{"ev", "rtt"}, {"samples_ms", samples}, {"lost", lost}, {"size", size}});
}

void Peer::cmd_bulk(const json& command) {
    auto link = link_arg(command);
    const auto n = command.value("n", 0);
    const auto size = command.value("size", 400);
    if (!link) return emit_error("bulk: no such link");
    if (size < 1 || n < 0) return emit_error("bulk: bad size");
    Bytes payload(static_cast<std::size_t>(size), 'x');
    // Any first byte but 'E' makes the sink count the packet instead of echoing it.
    payload[0] = 'D';
    int sent_count = 0;
    int failed = 0;
    std::optional<double> t_first;
    double t_last = 0;
    for (int i = 0; i < n; ++i) {
        // As fast as the stack accepts: a full interface queue is waited out, not skipped.
        // One clock reading per packet that goes at once; only a refused one reads it again.
        std::optional<double> give_up;
        bool accepted = false;
        for (;;) {
            const double t = monotonic();
            // Set at the first attempt, so each packet has 2 s of its own, however long the ones
            // before it waited.
            if (!give_up) give_up = t + 2.0;
            auto sent = link->send(payload);
            // An error from the link gives this packet up at once; waiting is for a send that no
            // interface took.
            if (!sent) break;
            if (sent->interfaces > 0) {
                // The time of the attempt that got through, not of the first try, so waiting for
                // the queue does not stretch the span at its start.
                if (!t_first) t_first = t;
                t_last = t;
                accepted = true;
                break;
            }
            if (monotonic() >= *give_up) break;
            std::this_thread::sleep_for(20us);
        }
        // Every packet ends in one of the two counts, so "sent" and "failed" add up to n.
        accepted ? ++sent_count : ++failed;
    }
    // Computed from the header and the encrypted size of the payload, not read from a packet, so
    // it is reported even when nothing was sent.
    const std::size_t raw_len =
        header_minsize + vesk::rns::crypto::Token::encrypted_size(payload.size());
    emit({{"ev", "bulk"},
          {"sent", sent_count},
          {"failed", failed},
          {"t_first", t_first ? json(*t_first) : json(nullptr)},
          {"t_last", t_last},
          {"raw_len", raw_len}});
}

// "stats" works in both roles; the other commands need client_, so a sink answers them with the
// error at the end. A field of the wrong type throws out of here and is reported by run().
void Peer::handle(const json& command) {
    const std::string cmd = command.value("cmd", "");
    if (cmd == "stats") {
        std::scoped_lock lock(stats_mutex_);
        emit({{"ev", "stats"},
              {"rx", rx_},
              {"rx_bytes", rx_bytes_},
              {"first", first_ ? json(*first_) : json(nullptr)},
              {"last", last_ ? json(*last_) : json(nullptr)}});
    } else if (cmd == "path" && client_) {
        cmd_path(command);
    } else if (cmd == "announce" && client_) {
        cmd_announce(command);
    } else if (cmd == "link" && client_) {
        cmd_link(command);
    } else if (cmd == "close" && client_) {
        auto id = hash_arg(command, "link_id");
        // One error for a malformed id and for a link that close() does not accept.
        if (!id || !links_->close(*id)) return emit_error("close: no such link");
        emit({{"ev", "closed"}});
    } else if (cmd == "rtt" && client_) {
        cmd_rtt(command);
    } else if (cmd == "bulk" && client_) {
        cmd_bulk(command);
    } else {
        emit_error("unknown command for this role: " + cmd);
    }
}

int Peer::run() {
    start_stack();
    // Ready once the interface is up: the sink listening, the source connected.
    const auto deadline = Clock::now() + 10s;
    // "ready" is sent after 10 s even if this never became true, so a driver must look at
    // "interfaces_online" before relying on the connection.
    auto online = [&] { return server_ ? server_->is_online() : client_->is_online(); };
    while (!online() && Clock::now() < deadline) std::this_thread::sleep_for(100us);
    emit({{"ev", "ready"},
          {"pid", static_cast<long>(::getpid())},
          {"dest", sink_ ? json(sink_->hex_hash()) : json(nullptr)},
          {"startup_ms", ms_between(process_start, Clock::now())},
          {"interfaces_online", online()},
          {"hw_mtu", tcp_link_mtu},
          {"t_ready", monotonic()}});

    std::string line;
    while (read_line(line)) {
        if (line.empty()) continue;
        json command;
        try {
            command = json::parse(line);
        } catch (const json::exception& e) {
            emit_error(std::string("bad JSON: ") + e.what());
            continue;
        }
        if (!command.is_object()) {
            emit_error("a command is a JSON object");
            continue;
        }
        // Leads to the same orderly shutdown as the end of standard input.
        if (command.value("cmd", "") == "quit") break;
        // One bad command costs an error event, not the peer: its links and counters stay for the
        // next line.
        try {
            handle(command);
        } catch (const json::exception& e) {
            emit_error(std::string("bad command: ") + e.what());
        }
    }

    // The stack is stopped from the links down to the interface while the I/O thread still runs.
    // Then the loop is ended and the thread joined, which must happen before the members its
    // handlers use are destroyed.
    links_->stop();
    if (router_) router_->stop();
    transport_->stop();
    if (server_) server_->stop();
    if (client_) client_->stop();
    work_.reset();
    io_.stop();
    io_thread_.join();
    return 0;
}

}  // namespace

// Exit status: 0 after "quit" or the end of input, 2 for bad arguments, 3 when the time limit
// struck.
int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: rns_bench_peer --role sink|source --port P [--transport] "
                     "[--child-timeout S] [--ref DIR] [--configdir DIR] [--loglevel N]\n");
        return 2;
    }
    // Ends the run whatever happens, so a stuck benchmark never lingers.
    std::thread([limit = options->child_timeout] {
        std::this_thread::sleep_for(std::chrono::duration<double>(limit));
        std::fprintf(stderr, "rns_bench_peer: child timeout reached\n");
        // Ends the process without destructors or exit handlers, which could themselves wait for a
        // stuck thread. Events already emitted are not lost, as emit() flushes each one.
        std::_Exit(3);
    }).detach();
    Peer peer(*options);
    return peer.run();
}
