/*
 * Runs one end of a Reticulum connection on its own I/O thread and measures how a flow of numbered
 * packets travels from one such end to another. The constructor starts the link layer, transport
 * and thread, after which one TCP interface is attached from the caller's thread. link_flow then
 * announces a destination at the sink, opens a link from the source and sends, while a handler at
 * the sink counts arrivals in a tally shared under a mutex. The free functions poll from the
 * calling thread, so they must not run on a peer's I/O thread.
 */
#include "support/stack_peer.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "rns/destination.h"
#include "rns/identity.h"

namespace vesk::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// What a sink counted; shared with its handler, which may still run on the peer's thread.
struct Tally {
    // Guards the fields below, which the sink's handler writes while link_flow reads them from the
    // caller's thread.
    std::mutex mutex;
    // One flag for each sequence number, so that a repeated packet counts once.
    std::vector<bool> seen;
    std::uint64_t received = 0;
    std::uint64_t bytes = 0;
    Clock::time_point last{};
};

}  // namespace

StackPeer::StackPeer(const NetNamespace* ns) : transport_(rns::Identity::generate()) {
    // Keeps io_.run() from returning whenever no work is pending.
    work_.emplace(io_.get_executor());
    links_ = rns::LinkLayer::attach(transport_);
    links_->start(io_.get_executor());
    transport_.start(io_.get_executor());
    // A network namespace belongs to a thread, so the new thread enters it and reports back.
    // Waiting for that answer also lets the lambda borrow `entered` and `ns`.
    std::promise<bool> entered;
    auto inside = entered.get_future();
    thread_ = std::thread([this, ns, &entered] {
        const bool in = !ns || ns->enter();
        entered.set_value(in);
        if (in) io_.run();
    });
    // No destructor runs for an object whose constructor throws, and destroying a joinable
    // std::thread ends the process, so the join has to happen here.
    if (!inside.get()) {
        links_->stop();
        transport_.stop();
        thread_.join();
        throw std::runtime_error("the peer cannot enter its network namespace");
    }
}

StackPeer::~StackPeer() {
    // The layers are stopped first, then the loop; the join comes before the members that the
    // thread uses are destroyed.
    links_->stop();
    transport_.stop();
    if (interface_) interface_->stop();
    work_.reset();
    io_.stop();
    thread_.join();
}

void StackPeer::connect_to(const std::string& host, std::uint16_t port) {
    rns::TcpClientOptions options;
    options.host = host;
    options.port = port;
    options.reconnect_wait = 100ms;
    options.reconnect_wait_max = 500ms;
    auto client = std::make_shared<rns::TcpClientInterface>(options);
    client_ = client;
    attach(client);
}

void StackPeer::listen_on(const std::string& ip, std::uint16_t port) {
    rns::TcpServerOptions options;
    options.listen_ip = ip;
    options.listen_port = port;
    auto server = std::make_shared<rns::TcpServerInterface>(options);
    server_ = server;
    attach(server);
}

// Needs connect_to or listen_on first: with no client it goes through server_, which is null until
// then.
bool StackPeer::online() const { return client_ ? client_->is_online() : server_->is_online(); }

// Started on the I/O thread, which makes the interface's sockets in the peer's namespace.
void StackPeer::attach(std::shared_ptr<rns::Interface> interface) {
    interface_ = interface;
    transport_.add_interface(interface);
    // The wait keeps the locals captured by reference alive. Called on the I/O thread itself, it
    // would never end.
    std::promise<void> started;
    boost::asio::post(io_, [&] {
        interface->start(io_.get_executor());
        started.set_value();
    });
    started.get_future().wait();
}

bool wait_until(Clock::time_point deadline, const std::function<bool()>& condition) {
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void wait_delivered(const std::function<std::uint64_t()>& delivered, std::uint64_t sent,
                    Clock::duration quiet) {
    std::uint64_t last_count = 0;
    // Counts as the last growth until something arrives, so a flow that delivers nothing also ends
    // after `quiet`.
    auto quiet_since = Clock::now();
    for (;;) {
        const std::uint64_t count = delivered();
        if (count >= sent) return;
        if (count != last_count) {
            last_count = count;
            quiet_since = Clock::now();
        } else if (Clock::now() - quiet_since > quiet) {
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

bool send_waiting(const rns::Link& link, rns::ByteView data, Clock::duration pause) {
    const auto give_up = Clock::now() + 2s;
    for (;;) {
        auto result = link.send(data);
        if (!result) return false;
        // Zero interfaces means that nothing took the packet, so it is tried again; an error ends
        // the attempt at once.
        if (result->interfaces > 0) return true;
        if (Clock::now() >= give_up) return false;
        std::this_thread::sleep_for(pause);
    }
}

LinkFlow link_flow(StackPeer& source, StackPeer& sink, std::size_t packets, std::size_t size,
                   Clock::duration quiet) {
    auto tally = std::make_shared<Tally>();
    tally->seen.assign(packets, false);
    const auto subscription = sink.transport().on_link_event([tally](const rns::LinkEvent& event) {
        if (event.kind != rns::LinkEvent::Kind::Data || event.data.size() < 5) return;
        std::uint32_t sequence = 0;
        // Reads the number most significant byte first: 0, 0, 1, 2 gives 258.
        for (std::size_t i = 1; i < 5; ++i) sequence = sequence << 8 | event.data[i];
        std::scoped_lock lock(tally->mutex);
        if (event.data[0] != 'D' || sequence >= tally->seen.size() || tally->seen[sequence]) return;
        tally->seen[sequence] = true;
        ++tally->received;
        tally->bytes += event.data.size();
        tally->last = Clock::now();
    });
    auto destination = *rns::Destination::create(sink.transport().identity(), rns::Direction::In,
                                                 rns::DestinationType::Single, "flow", {"sink"});
    (void)sink.transport().register_destination(destination);
    const auto& hash = destination->hash();
    bool heard = false;
    // Up to 100 announces with 300 ms each give the path about 30 s to appear.
    for (int attempt = 0; attempt < 100 && !heard; ++attempt) {
        (void)sink.transport().announce(hash);
        heard = wait_until(Clock::now() + 300ms, [&] { return source.transport().has_path(hash); });
    }
    if (!heard) throw std::runtime_error("the sink's announce did not reach the source");
    auto opened = source.links().open(hash, rns::LinkReuse::New);
    if (!opened) throw std::runtime_error("link: " + opened.error().message());
    const auto link = *opened;
    if (!wait_until(Clock::now() + 30s, [&] { return link->is_established(); })) {
        throw std::runtime_error("the link did not come up");
    }

    LinkFlow flow;
    // Leaves room for the marker and the four number bytes even when `size` is smaller.
    rns::Bytes payload(std::max<std::size_t>(size, 5), 'x');
    payload[0] = 'D';
    const auto start = Clock::now();
    for (std::size_t i = 0; i < packets; ++i) {
        for (int b = 0; b < 4; ++b) {
            payload[static_cast<std::size_t>(1 + b)] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
        }
        // A packet that fails is left out of `sent`, but its number stays used and the loop goes
        // on.
        if (send_waiting(*link, payload, 20us)) ++flow.sent;
    }
    wait_delivered(
        [&] {
            std::scoped_lock lock(tally->mutex);
            return tally->received;
        },
        flow.sent, quiet);
    (void)source.links().close(link->id());
    std::scoped_lock lock(tally->mutex);
    flow.received = tally->received;
    flow.bytes = tally->bytes;
    // With nothing received, `last` was never set, so `seconds` stays 0 and the rate is 0 too.
    if (flow.received > 0)
        flow.seconds = std::chrono::duration<double>(tally->last - start).count();
    return flow;
}

}  // namespace vesk::testing
