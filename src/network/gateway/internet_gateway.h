#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async_rwlock.h"
#include "core/cancellation.h"
#include "core/config.h"
#include "core/pacer.h"
#include "mesh/transport.h"
#include "mesh/zmp.h"
#include "network/gateway/tunnel_gateway.h"

namespace vesk::mesh {
class MeshTransport;
}

// The internet gateway: while one of the machine's interfaces reaches the internet, the node
// registers "vesk.gateway.internet", announces its link quality, serves the tunnel links that
// mesh clients open to it and settles what each client owes.

namespace vesk::network {

// The destination mesh clients open tunnel links to; also the key its announces go under.
inline constexpr std::string_view gateway_destination_name = "vesk.gateway.internet";

// The payout account written into bandwidth invoices until one is configured: the SS58 text
// (prefix 42) of the all-zero account, which nobody holds a key for.
inline constexpr std::string_view default_account_address =
    "5C4hrfjw9DjXZTzV3MwzrrAr9P1MJhSrvWGWqi1eSuyUpnhM";

// One tunnel link of a mesh client, keyed by the link id: the transport names every inbound
// link "incoming", so that text tells no two clients apart. A session lasts until the
// settlement pass after its link ended. A plain record.
struct ClientSession {
    std::string client;
    std::uint64_t bytes_transferred = 0;  // to bill at the next settlement pass
    std::uint64_t rate_per_mb = 0;        // Quon per whole MiB, fixed when the session began
    std::uint64_t connected_at = 0;       // Unix seconds (0 with a clock before 1970)
    std::uint64_t last_settled_at = 0;    // Unix seconds: creation, then the last billing pass
    // Billed bytes short of a whole MiB, carried to the next pass, so that a link is billed in
    // all what its invoices ask.
    std::uint64_t unbilled_bytes = 0;

    bool operator==(const ClientSession&) const = default;
};

// One measurement of the upstream's quality; all zero until the first. A plain record.
struct QosMetrics {
    std::uint32_t latency_ms = 0;            // mean connect time of the first series
    std::uint32_t jitter_ms = 0;             // mean absolute deviation from that mean
    std::uint16_t packet_loss_permille = 0;  // failed tries of the first series, 0 to 1000
    std::uint32_t bandwidth_down_kbps = 0;   // class chosen from the second series' latency
    std::uint32_t bandwidth_up_kbps = 0;     // bandwidth_down_kbps / 5
    std::uint64_t measured_at = 0;           // Unix seconds at the end of the measurement

    bool operator==(const QosMetrics&) const = default;
};

// What the upstream probe found: the interface, the IPv4 address the probe left from, and the
// connect time of the successful try in whole milliseconds.
struct UpstreamInterface {
    std::string interface_name;
    std::string address;
    std::uint32_t connect_ms = 0;

    bool operator==(const UpstreamInterface&) const = default;
};

// The client sessions behind their lock: held for writing for one lookup and insert (link
// acceptor) or one whole settlement pass; no other lock is taken while it is held.
struct SessionTable {
    core::AsyncRwLock lock;
    std::map<std::string, ClientSession> sessions;  // guarded by `lock`
};

// The latest quality figures behind their lock: replaced under the write side, copied under
// the read side (which is released right after the copy).
struct QosCell {
    core::AsyncRwLock lock;
    QosMetrics metrics;  // guarded by `lock`
};

// The one record the gateway's service loop and every task it starts share. Built once per run
// by create(); the same record and session map serve every period in gateway mode. The handles
// may be used from any task; `gateway_active` and `active_clients` are read and written as
// single atomic values.
struct InternetGatewayService {
    core::InternetGatewayConfig config;  // copy of the section
    std::string node_id;                 // identity hash text, read once at creation
    std::shared_ptr<SessionTable> sessions;
    // The tunnel links being served right now; carried in every announcement.
    std::shared_ptr<std::atomic<std::uint32_t>> active_clients;
    std::shared_ptr<QosCell> qos;
    std::shared_ptr<std::atomic<bool>> gateway_active;  // true while in gateway mode
    std::shared_ptr<mesh::MeshTransport> transport;
    // What the real tunnel handler shares across this gateway's links: the link cap
    // (`max_clients`) and the traffic that settlement bills.
    std::shared_ptr<TunnelGateway> tunnels;

    // A fresh record: empty sessions, zero figures, not in gateway mode. `tunnel` is taken as
    // it is but for max_links, which is the section's `max_clients`, a client's share of them,
    // a quarter of that, and a /24's or /64's share, half of it (each at least 1).
    static std::shared_ptr<InternetGatewayService> create(
        core::InternetGatewayConfig config, std::shared_ptr<mesh::MeshTransport> transport,
        TunnelOptions tunnel = {});

    // The announcement of this gateway: node id, upstream code, rate, `active_clients`,
    // `max_clients` and a copy of the current quality figures (taken under the read lock).
    boost::asio::awaitable<mesh::GatewayAnnouncePayload> build_announce() const;
};

// Serves one tunnel link until it ends; arguments in order: link id, the key the client is
// billed and logged under, the node id, the payout account, the transport, the rate per MiB,
// development mode, and the peer the link came from (IncomingLink::remote), by which shares
// are counted.
using TunnelClientHandler = std::function<boost::asio::awaitable<void>(
    std::string link_id, std::string client, std::string node_id, std::string account,
    std::shared_ptr<mesh::MeshTransport> transport, std::uint64_t quon_rate_per_mb, bool dev_mode,
    std::string peer)>;

// The gateway's two probes of the outside world; tests put scripted ones in their place.
struct GatewayProbes {
    // Which interface reaches the internet, if any; never fails.
    std::function<boost::asio::awaitable<std::optional<UpstreamInterface>>()> discover;
    // One quality measurement; never fails.
    std::function<boost::asio::awaitable<QosMetrics>()> probe_qos;
};

// How the gateway runs: the configured periods as durations, the fixed ones, and the pieces
// that tests replace. Empty probes or handler mean the real ones (the real handler caps the
// links served at once).
struct GatewayOptions {
    std::chrono::steady_clock::duration connectivity_check_interval = std::chrono::seconds(30);
    std::chrono::steady_clock::duration announce_interval = std::chrono::seconds(120);
    std::chrono::steady_clock::duration settlement_interval = std::chrono::seconds(300);
    std::chrono::steady_clock::duration qos_refresh_interval = std::chrono::seconds(300);
    std::chrono::steady_clock::duration accept_retry_pause = std::chrono::seconds(1);
    std::string account_address = std::string(default_account_address);
    GatewayProbes probes;
    TunnelClientHandler handler;
    // Whose turns the announcements take (the node's announces, spread); null: none.
    std::shared_ptr<core::Pacer> announce_pacer;
    // Cancelled when the node stops: settlement bills what is left, then ends.
    core::CancellationToken stop;

    // The periods of the section's `*_secs` keys; everything else at its default.
    static GatewayOptions from_config(const core::InternetGatewayConfig& config);
};

// The gateway as the start-up code runs it: builds the record and runs the service loop with
// the real probes and tunnel handler. Never returns; the caller drops it at shutdown (the
// tasks it started keep running) and cancels `stop`, on which settlement bills what is left.
boost::asio::awaitable<void> start_gateway_service(core::InternetGatewayConfig config,
                                                   std::shared_ptr<mesh::MeshTransport> transport,
                                                   std::shared_ptr<core::Pacer> pacer = nullptr,
                                                   core::CancellationToken stop = {});

// The service loop over an existing record: probes every connectivity_check_interval, enters
// gateway mode (measure, register, start the four tasks) when an interface appears and leaves
// it when none is found, stopping that period's tasks, so that one set runs however often the
// upstream comes and goes. Never returns.
boost::asio::awaitable<void> run_gateway_service(std::shared_ptr<InternetGatewayService> service,
                                                 GatewayOptions options);

// Every `interval`, while in gateway mode, measures the quality again and replaces `qos`; ends
// at the first wake-up that finds gateway mode off.
boost::asio::awaitable<void> qos_refresh_task(
    std::shared_ptr<std::atomic<bool>> gateway_active, std::shared_ptr<QosCell> qos,
    std::function<boost::asio::awaitable<QosMetrics>()> probe_qos,
    std::chrono::steady_clock::duration interval);

// Announces the gateway under `destination_key` at once and then every `interval`, as a type 8
// envelope; ends when it finds gateway mode off. An announce waits until an interface is
// online (after `first_wait` without one it says so once) and for its turn of `pacer` when one
// is given. A failed announce is logged and retried.
boost::asio::awaitable<void> announce_task(
    std::shared_ptr<InternetGatewayService> service, std::chrono::steady_clock::duration interval,
    std::string destination_key, std::shared_ptr<core::Pacer> pacer = nullptr,
    std::chrono::steady_clock::duration first_wait = mesh::first_announce_wait);

// One settlement pass under the session lock: adds `traffic` to the sessions of its clients
// (saturating; a client without a session gets one at `rate_per_mb`), then bills every session
// with traffic, whole MiB only (the rest carries over), logs each bill and, when anything is
// owed, the total; last, drops the sessions of the links that ended. Amounts saturate at
// 2^64 - 1.
boost::asio::awaitable<void> settle_sessions(SessionTable& table, TrafficTake traffic = {},
                                             std::uint64_t rate_per_mb = 0);

// Every `interval` (the first after one interval) a settlement pass over the traffic that the
// tunnel links counted since the last one. When it finds gateway mode off, or `period_over` or
// `stop` is cancelled, it makes one last pass at once and ends, so that nothing counted goes
// unbilled however often the upstream comes and goes (a pass is never cut half-way).
boost::asio::awaitable<void> settlement_task(std::shared_ptr<InternetGatewayService> service,
                                             std::chrono::steady_clock::duration interval,
                                             core::CancellationToken period_over = {},
                                             core::CancellationToken stop = {});

// Takes the links opened to the gateway's destination, records a session per link (keyed and
// named by its link id) and serves each link with `handler` (empty: the real one, over
// `service->tunnels`) in a task of its own; accept errors are logged and retried
// after `options.accept_retry_pause`. Ends when, between two accepts, it finds gateway mode
// off, or at once when `period_over` is cancelled while it waits for a link. Uses
// account_address, accept_retry_pause and handler of `options`.
boost::asio::awaitable<void> link_acceptor_task(std::shared_ptr<InternetGatewayService> service,
                                                std::uint64_t quon_rate_per_mb, bool dev_mode,
                                                GatewayOptions options,
                                                core::CancellationToken period_over = {});

}  // namespace vesk::network
