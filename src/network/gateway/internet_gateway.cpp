/*
 * Switches gateway mode on and off as an internet upstream appears and vanishes, and runs the
 * tasks that belong to it. The main loop probes for an upstream; when one turns up it measures
 * quality, registers the gateway destination and spawns four tasks that refresh the figures,
 * announce the gateway, settle traffic and accept links. These tasks share one service object: the
 * active flag, the quality cell, the client count, the session table and the tunnel ledger. Each
 * accepted link gets a session and its own task, its traffic is collected from the ledger at
 * settlement, and its session is dropped after its last bytes are billed. When the upstream is
 * lost, the flag is cleared and the period's token cancelled, which ends the four tasks.
 */
#include "network/gateway/internet_gateway.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/cancellation.h"
#include "core/log.h"
#include "core/rate_limited_log.h"
#include "core/runtime.h"
#include "mesh/transport.h"
#include "network/gateway/gateway_probe.h"
#include "network/gateway/tunnel_gateway.h"

namespace vesk::network {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"network::internet_gateway"};

// Rates named "per MB" are charged per this unit, 1,048,576 bytes, and not per million.
constexpr std::uint64_t bytes_per_mib = 1'048'576;
// Ten years: longer periods would overflow the timer's clock and mean "never" anyway.
constexpr std::uint64_t longest_period_secs = 10ull * 365 * 24 * 3600;

// Capping before the cast also keeps a value above the signed range from turning negative. A
// setting of 60 gives 60 seconds; the largest 64-bit value gives 315,360,000 seconds.
std::chrono::steady_clock::duration period(std::uint64_t secs) {
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, longest_period_secs)));
}

// Compares before adding, since an unsigned sum that wrapped would turn a huge byte count or debt
// into a small one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// The test for zero protects the division. Comparing b with max / a detects overflow without
// performing the multiplication.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return a * b;
}

// Counts the link as an active client for as long as its task runs and, however it ends,
// tells the ledger afterwards, so that settlement drops the session once it billed the rest.
class ActiveClient {
public:
    ActiveClient(std::shared_ptr<std::atomic<std::uint32_t>> count,
                 std::shared_ptr<TunnelGateway> ledger, std::string client)
        : count_(std::move(count)), ledger_(std::move(ledger)), client_(std::move(client)) {
        count_->fetch_add(1);
    }
    // The count drops first, so the next announce can offer the place again. The id can be moved
    // out because nothing reads it after this.
    ~ActiveClient() {
        count_->fetch_sub(1);
        ledger_->end_client(std::move(client_));
    }
    // A copy would lower the count a second time and report the same client as ended twice.
    ActiveClient(const ActiveClient&) = delete;
    ActiveClient& operator=(const ActiveClient&) = delete;

private:
    // Shared ownership keeps the counter and the ledger alive until the last link task has
    // reported its end.
    std::shared_ptr<std::atomic<std::uint32_t>> count_;
    std::shared_ptr<TunnelGateway> ledger_;
    std::string client_;
};

// Wraps the handler so that counting does not depend on which handler is in use. Everything is
// taken by value because the task outlives the loop pass that spawned it.
asio::awaitable<void> tunnel_link_task(TunnelClientHandler handler,
                                       std::shared_ptr<std::atomic<std::uint32_t>> active_clients,
                                       std::shared_ptr<TunnelGateway> ledger, std::string link_id,
                                       std::string client, std::string node_id, std::string account,
                                       std::shared_ptr<mesh::MeshTransport> transport,
                                       std::uint64_t quon_rate_per_mb, bool dev_mode,
                                       std::string peer) {
    // Lives in the coroutine frame, so its destructor runs whether the handler returns, throws or
    // is destroyed while suspended. It takes a copy of the client id because the handler call
    // below moves the original.
    const ActiveClient counted(std::move(active_clients), std::move(ledger), client);
    co_await handler(std::move(link_id), std::move(client), std::move(node_id), std::move(account),
                     std::move(transport), quon_rate_per_mb, dev_mode, std::move(peer));
}

// The real handler, with one link cap and one traffic ledger shared by every link of this
// gateway.
TunnelClientHandler default_tunnel_handler(std::shared_ptr<TunnelGateway> tunnels) {
    // The captured pointer is copied into each call, so all links draw on the same caps and
    // ledger. Calling default_tunnel_handler again with the same gateway object gives an
    // equivalent handler, not a second set of limits.
    return [tunnels](std::string link_id, std::string client, std::string node_id,
                     std::string account, std::shared_ptr<mesh::MeshTransport> transport,
                     std::uint64_t quon_rate_per_mb, bool dev_mode, std::string peer) {
        return handle_tunnel_client(std::move(link_id), std::move(client), std::move(node_id),
                                    std::move(account), std::move(transport), quon_rate_per_mb,
                                    dev_mode, tunnels, std::move(peer));
    };
}

// Where a new link's task is spawned: from the loop beneath the acceptor's strand, so that
// spawn deals the links over the loops in turn rather than putting them all on that strand,
// where every link and stream of the gateway would share one core.
asio::any_io_executor loop_for_link(const asio::any_io_executor& executor) {
    // The target is null unless the executor is exactly a strand over any_io_executor; in that
    // case the executor is used as it is.
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

// An announce with no interface online reaches nobody: waits, quietly, until one is (one line
// after `patience`). False when gateway mode ended meanwhile.
asio::awaitable<bool> wait_to_announce(const InternetGatewayService& service,
                                       std::chrono::steady_clock::duration patience) {
    const auto began = std::chrono::steady_clock::now();
    bool said = false;
    for (;;) {
        // Waiting in slices of one second lets the loop notice the end of gateway mode and decide
        // whether its one log line is due.
        auto online = co_await mesh::wait_until_online(*service.transport, std::chrono::seconds(1));
        // Checked before the online result, so an interface that comes up just as gateway mode
        // ends does not trigger another announce.
        if (!service.gateway_active->load()) co_return false;
        if (online) co_return true;
        if (!said && std::chrono::steady_clock::now() - began >= patience) {
            logger.info("Gateway: No interface online yet; announcing as soon as one is");
            said = true;
        }
    }
}

// Runs one of gateway mode's tasks until it ends or gateway mode does, whichever is first, so
// that a period's tasks never outlive it into the next.
asio::awaitable<void> within_period(asio::awaitable<void> task, core::CancellationToken ended) {
    using namespace asio::experimental::awaitable_operators;
    // When one side finishes, the operator cancels the other and waits for it to stop. A wrapped
    // task can therefore be cut off at any suspension point, so only tasks that may be abandoned
    // mid-step belong here.
    auto outcome = co_await (std::move(task) || ended.wait());
    (void)outcome;
}

}  // namespace

// Builds the state that all of the gateway's tasks share. The order matters: the caps are read
// from the config and the node id from the transport before either is moved into the service.
std::shared_ptr<InternetGatewayService> InternetGatewayService::create(
    core::InternetGatewayConfig config, std::shared_ptr<mesh::MeshTransport> transport,
    TunnelOptions tunnel) {
    auto service = std::make_shared<InternetGatewayService>();
    // The clients the gateway announces room for are the links it serves at once.
    tunnel.max_links = config.max_clients;
    // One client may hold a quarter of the links and one prefix half, but never less than one.
    // With max_clients 10 that is 2 and 5; with 3 the quarter rounds down to 0 and is raised to 1.
    tunnel.max_links_per_client = std::max<std::size_t>(1, config.max_clients / 4);
    tunnel.max_links_per_prefix = std::max<std::size_t>(1, config.max_clients / 2);
    // A hook supplied by the caller is kept; this one fills the gap by asking the transport when
    // it last heard the link, and answers nullopt once the transport is gone.
    if (!tunnel.link_heard) {
        // Weak, so that the service keeps no transport alive.
        std::weak_ptr<mesh::MeshTransport> weak = transport;
        tunnel.link_heard = [weak](std::string_view link_id)
            -> std::optional<std::chrono::steady_clock::time_point> {
            auto alive = weak.lock();
            if (!alive) return std::nullopt;
            return alive->link_last_heard(link_id);
        };
    }
    // The options are moved away here, so the caps and the hook must be complete by now.
    service->tunnels = std::make_shared<TunnelGateway>(std::move(tunnel));
    service->config = std::move(config);
    service->node_id = transport->identity_hash();
    service->sessions = std::make_shared<SessionTable>();
    // Held by shared pointer because each link task keeps its own reference to the counter.
    service->active_clients = std::make_shared<std::atomic<std::uint32_t>>(0);
    service->qos = std::make_shared<QosCell>();
    service->gateway_active = std::make_shared<std::atomic<bool>>(false);
    service->transport = std::move(transport);
    return service;
}

// Combines fixed settings with the current client count and the latest stored measurement. It
// measures nothing itself, so the figures are as old as measured_at says.
asio::awaitable<mesh::GatewayAnnouncePayload> InternetGatewayService::build_announce() const {
    QosMetrics metrics;
    {
        // The lock is held just for the copy, which keeps the figures of one measurement together
        // and lets a refresh proceed while the payload is built.
        auto guard = co_await qos->lock.read();
        metrics = qos->metrics;
    }
    mesh::GatewayAnnouncePayload payload;
    payload.gateway_id = node_id;
    payload.upstream_type = mesh::parse_upstream_type(config.upstream_type);
    payload.quon_rate_per_mb = config.quon_rate_per_mb;
    payload.active_clients = active_clients->load();
    payload.max_clients = config.max_clients;
    payload.bandwidth_up_kbps = metrics.bandwidth_up_kbps;
    payload.bandwidth_down_kbps = metrics.bandwidth_down_kbps;
    payload.latency_ms = metrics.latency_ms;
    payload.jitter_ms = metrics.jitter_ms;
    payload.packet_loss_permille = metrics.packet_loss_permille;
    payload.reserved_a = 0;
    payload.reserved_b = 255;
    payload.measured_at = metrics.measured_at;
    co_return payload;
}

GatewayOptions GatewayOptions::from_config(const core::InternetGatewayConfig& config) {
    GatewayOptions options;
    options.connectivity_check_interval = period(config.connectivity_check_interval_secs);
    options.announce_interval = period(config.announce_interval_secs);
    options.settlement_interval = period(config.settlement_interval_secs);
    return options;
}

asio::awaitable<void> start_gateway_service(core::InternetGatewayConfig config,
                                            std::shared_ptr<mesh::MeshTransport> transport,
                                            std::shared_ptr<core::Pacer> pacer,
                                            core::CancellationToken stop) {
    // The intervals have to be read first, because the config is moved into the service further
    // down.
    auto options = GatewayOptions::from_config(config);
    options.announce_pacer = std::move(pacer);
    options.stop = std::move(stop);
    auto service = InternetGatewayService::create(std::move(config), std::move(transport));
    co_await run_gateway_service(std::move(service), std::move(options));
}

// Each pass compares the probe result with the active flag and acts on a change: found while
// inactive starts a period, lost while active ends it. When the two agree, the pass just sleeps
// until the next check.
asio::awaitable<void> run_gateway_service(std::shared_ptr<InternetGatewayService> service,
                                          GatewayOptions options) {
    logger.info("Internet Gateway: Starting automatic mode selection...");
    logger.info("Internet Gateway: Will probe all network interfaces (no default route required)");
    // Gaps are filled one by one, so a caller can replace a single probe and keep the real one for
    // the other.
    if (!options.probes.discover || !options.probes.probe_qos) {
        auto real = default_gateway_probes();
        if (!options.probes.discover) options.probes.discover = std::move(real.discover);
        if (!options.probes.probe_qos) options.probes.probe_qos = std::move(real.probe_qos);
    }
    if (!options.handler) options.handler = default_tunnel_handler(service->tunnels);
    auto executor = co_await asio::this_coro::executor;
    auto& active = *service->gateway_active;
    // Cancelled when gateway mode ends: the tasks of that period stop with it.
    core::CancellationToken period_over;

    for (;;) {
        auto found = co_await options.probes.discover();
        if (found && !active.load()) {
            logger.info("Internet Gateway: Internet detected on {} ({}) → entering GATEWAY mode",
                        found->interface_name, found->address);
            // Set before any task is spawned, because the tasks test this flag and would return at
            // once if it were still false.
            active.store(true);
            // The previous token was cancelled when the last period ended; tasks started with it
            // would stop immediately. Tasks of the old period keep their own copy, so replacing it
            // here does not revive them.
            period_over = core::CancellationToken{};
            // Measured and stored before the announce task exists, so the first announce carries
            // real figures and not the cell's initial ones. The probe runs outside the lock.
            auto metrics = co_await options.probes.probe_qos();
            {
                auto guard = co_await service->qos->lock.write();
                service->qos->metrics = metrics;
            }
            logger.info(
                "Internet Gateway: Registering Reticulum Destination: vesk.gateway.internet");
            // The key this returns is what the announce task announces under, so registration has
            // to come before it.
            auto registered =
                co_await service->transport->register_destination(gateway_destination_name);
            if (!registered) {
                // Gateway mode stays on, so no new registration is tried until the upstream
                // has been lost and found again.
                logger.error("Failed to register gateway destination: {}",
                             registered.error().message());
                continue;
            }
            // Calling the coroutine only creates it; its body starts when within_period awaits it
            // in the spawned task.
            auto refreshing = qos_refresh_task(service->gateway_active, service->qos,
                                               options.probes.probe_qos,
                                               options.qos_refresh_interval);
            core::spawn(executor, "qos_refresh_task",
                        within_period(std::move(refreshing), period_over));
            auto announcing = announce_task(service, options.announce_interval, registered->key,
                                            options.announce_pacer);
            core::spawn(executor, "announce_task",
                        within_period(std::move(announcing), period_over));
            // These two stop only between their steps: neither a taken link nor taken traffic
            // may be dropped half-way.
            core::spawn(executor, "settlement_task",
                        settlement_task(service, options.settlement_interval, period_over,
                                        options.stop));
            core::spawn(executor, "link_acceptor_task",
                        link_acceptor_task(service, service->config.quon_rate_per_mb,
                                           service->config.dev_mode, options, period_over));
        } else if (!found && active.load()) {
            logger.warn(
                "Internet Gateway: No internet-capable interface found → deactivating gateway "
                "mode");
            // The flag is cleared before the cancel, so a task woken by the token already sees
            // gateway mode as ended.
            active.store(false);
            period_over.cancel();
        }
        co_await core::sleep_for(options.connectivity_check_interval);
    }
}

// Sleeps before its first probe because the service has just measured when it starts this task.
// The interval counts from the end of one refresh to the start of the next probe.
asio::awaitable<void> qos_refresh_task(std::shared_ptr<std::atomic<bool>> gateway_active,
                                       std::shared_ptr<QosCell> qos,
                                       std::function<asio::awaitable<QosMetrics>()> probe_qos,
                                       std::chrono::steady_clock::duration interval) {
    for (;;) {
        co_await core::sleep_for(interval);
        if (!gateway_active->load()) co_return;
        auto metrics = co_await probe_qos();
        // Taken after the probe has finished, so that announces are not held up by a series of
        // slow connects. The guard belongs to the loop body and is released before the next sleep.
        auto guard = co_await qos->lock.write();
        qos->metrics = metrics;
    }
}

// Each round waits for an online interface, then for the pacer's turn, and builds the payload
// last. A failed announce is logged and tried again after the normal interval, with no faster
// retry.
asio::awaitable<void> announce_task(std::shared_ptr<InternetGatewayService> service,
                                    std::chrono::steady_clock::duration interval,
                                    std::string destination_key, std::shared_ptr<core::Pacer> pacer,
                                    std::chrono::steady_clock::duration first_wait) {
    for (;;) {
        if (!service->gateway_active->load()) co_return;
        auto ready = co_await wait_to_announce(*service, first_wait);
        if (!ready) co_return;
        // The pacer is optional; without one the announce goes out as soon as an interface is
        // online.
        if (pacer) co_await pacer->turn();
        // Built after both waits, which may be long, so that the client count and quality figures
        // are current when sent.
        auto payload = co_await service->build_announce();
        const mesh::Envelope envelope{1, mesh::MessageType::GatewayAnnounce, payload.to_bytes()};
        const Bytes app_data = envelope.to_bytes();
        auto announced = co_await service->transport->announce(destination_key, app_data);
        if (announced) {
            logger.info(
                "Gateway: Broadcast announce ({}ms latency, {}kbps down, {:.1f}% loss, {} "
                "clients, {} $QUON/MB)",
                payload.latency_ms, payload.bandwidth_down_kbps,
                payload.packet_loss_permille / 10.0, payload.active_clients,
                payload.quon_rate_per_mb);
        } else {
            logger.warn("Gateway: Failed to broadcast announce: {}", announced.error().message());
        }
        co_await core::sleep_for(interval);
    }
}

// Works in three steps under one write lock: adds the new traffic to the sessions, bills whole MiB
// per session, then removes the sessions of ended links. Removal has to come last, or the final
// bytes of an ended link would never be billed.
asio::awaitable<void> settle_sessions(SessionTable& table, TrafficTake traffic,
                                      std::uint64_t rate_per_mb) {
    auto guard = co_await table.lock.write();
    for (const auto& [client, bytes] : traffic.bytes) {
        const std::uint64_t now = now_unix();
        // An existing session keeps the rate it was opened with; the rate passed in applies just
        // to a client that has traffic but no session yet.
        auto [entry, inserted] =
            table.sessions.try_emplace(client, ClientSession{client, 0, rate_per_mb, now, now});
        (void)inserted;
        entry->second.bytes_transferred = saturating_add(entry->second.bytes_transferred, bytes);
    }
    std::uint64_t total_bytes = 0;
    std::uint64_t total_amount = 0;
    for (auto& [client, session] : table.sessions) {
        // Without new traffic there is nothing to bill: the carried remainder is always below one
        // MiB.
        if (session.bytes_transferred == 0) continue;
        // Bytes short of a full MiB are carried over. At a rate of 10, 1,572,864 bytes bill 1 MiB
        // for 10 and leave 524,288; another 524,288 in the next pass make exactly 1 MiB and bill
        // 10 more.
        const std::uint64_t billable =
            saturating_add(session.unbilled_bytes, session.bytes_transferred);
        const std::uint64_t amount = saturating_mul(billable / bytes_per_mib, session.rate_per_mb);
        session.unbilled_bytes = billable % bytes_per_mib;
        total_bytes = saturating_add(total_bytes, session.bytes_transferred);
        total_amount = saturating_add(total_amount, amount);
        logger.info("Gateway Settlement: Client {} transferred {} bytes, owes {} $QUON", client,
                    session.bytes_transferred, amount);
        // Cleared so that the next pass does not bill these bytes again; what was not charged
        // lives on in unbilled_bytes.
        session.bytes_transferred = 0;
        session.last_settled_at = now_unix();
    }
    // A pass that bills no whole MiB writes no total line. The client number is the size of the
    // whole table, including idle sessions and those about to be removed.
    if (total_amount > 0) {
        logger.info("Gateway Settlement: Total billing cycle: {} bytes, {} $QUON across {} clients",
                    total_bytes, total_amount, table.sessions.size());
    }
    // Ended links bring no more traffic; what they left short of a MiB was never invoiced either.
    for (const auto& client : traffic.ended) table.sessions.erase(client);
}

// Settles once per interval and once more when the period or the node's run ends. It watches the
// tokens itself and is not wrapped in within_period, because a cancellation between taking the
// traffic and booking it would lose those bytes.
asio::awaitable<void> settlement_task(std::shared_ptr<InternetGatewayService> service,
                                      std::chrono::steady_clock::duration interval,
                                      core::CancellationToken period_over,
                                      core::CancellationToken stop) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        // Index 0 means the timer ran out; any other index means one of the two tokens fired
        // first.
        auto slept = co_await (core::sleep_for(interval) || period_over.wait() || stop.wait());
        // The last pass of a period or of the node's run bills what was counted up to it.
        const bool last = slept.index() != 0 || !service->gateway_active->load();
        // Traffic that has been taken exists just in this local value until settle_sessions books
        // it, so nothing may return between the two calls.
        auto traffic = service->tunnels->take_traffic();
        co_await settle_sessions(*service->sessions, std::move(traffic),
                                 service->config.quon_rate_per_mb);
        if (last) co_return;
    }
}

// Takes one link at a time, opens its session, spawns its task and goes back to accepting without
// waiting for the link to finish. An accept error does not end the loop.
asio::awaitable<void> link_acceptor_task(std::shared_ptr<InternetGatewayService> service,
                                         std::uint64_t quon_rate_per_mb, bool dev_mode,
                                         GatewayOptions options,
                                         core::CancellationToken period_over) {
    using namespace asio::experimental::awaitable_operators;
    if (dev_mode) {
        logger.info("Internet Gateway: Listening for tunnel Links (DEV MODE — no billing)...");
    } else {
        logger.info("Internet Gateway: Listening for incoming mesh tunnel Links...");
    }
    // Filled in here too, so that the task also works when it is started directly with options
    // that carry no handler.
    if (!options.handler) options.handler = default_tunnel_handler(service->tunnels);
    const std::string account = options.account_address;
    auto executor = co_await asio::this_coro::executor;
    const auto& transport = service->transport;

    // Peers open links at will: a few lines per interval, then a count of those held back.
    core::RateLimitedLog accepted_lines{std::chrono::seconds(10), 10};
    for (;;) {
        if (!service->gateway_active->load()) co_return;
        // Only links opened to the gateway's own destination: firmware links are not ours.
        auto accepting = transport->accept_link(std::string(gateway_destination_name));
        // Racing the accept against the token lets an idle acceptor stop promptly; checking the
        // flag alone would leave it waiting for the next link.
        auto taken = co_await (std::move(accepting) || period_over.wait());
        if (taken.index() == 1) co_return;
        auto& link = std::get<0>(taken);
        if (!link) {
            logger.warn("Internet Gateway: Link accept error: {}", link.error().message());
            // Without this pause an accept that keeps failing at once would spin the loop and
            // flood the log.
            co_await core::sleep_for(options.accept_retry_pause);
            continue;
        }
        // Billed per link (its id); its shares go by the peer it came from, which one client
        // cannot multiply as it can links.
        const std::string client = link->link_id;
        if (accepted_lines.allow()) {
            if (const auto held = accepted_lines.held_back(); held > 0) {
                logger.info("Internet Gateway: {} \"Tunnel Link accepted\" line(s) held back", held);
            }
            logger.info("Internet Gateway: Tunnel Link accepted from {}", client);
        }
        {
            // The session is entered before the task starts, so the first settlement finds it with
            // its rate and opening time. try_emplace leaves an entry that settlement created
            // earlier as it is, and the block releases the lock before the spawn.
            auto guard = co_await service->sessions->lock.write();
            const std::uint64_t now = now_unix();
            service->sessions->sessions.try_emplace(
                client, ClientSession{client, 0, quon_rate_per_mb, now, now});
        }
        // Link tasks are not tied to period_over: each runs until its handler returns. The active
        // count rises when the task begins to run, not at this call.
        core::spawn(loop_for_link(executor), "tunnel_link_task",
                    tunnel_link_task(options.handler, service->active_clients, service->tunnels,
                                     std::move(link->link_id), client, transport->identity_hash(),
                                     account, transport, quon_rate_per_mb, dev_mode,
                                     std::move(link->remote)));
    }
}

}  // namespace vesk::network
