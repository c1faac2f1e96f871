/*
 * Brings the node onto the mesh and starts its two long-running tasks. init_rns works in order:
 * seed lookup, the enabled LAN and radio interfaces, the node-state destination, BLE discovery,
 * then the packet listener and the gossip broadcaster, which share one StateDigestIndex. A LAN or
 * radio interface that fails to open is logged and passed over, while a failed destination
 * registration ends start-up with an error before either task is spawned.
 */
#include "network/sync/reticulum.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/log.h"
#include "core/runtime.h"
#include "mesh/auto_interface.h"
#include "mesh/ble_discovery.h"
#include "mesh/kiss_interface.h"
#include "mesh/transport.h"
#include "mesh/zmp.h"
#include "network/sync/envelope_listener.h"

namespace vesk::network {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"network::reticulum"};

// Only prints the table. Tiers 1, 5 and 7 take their cost from the configuration; the other four
// are fixed in the text and do not follow a configuration change.
void log_link_costs(const core::MeshInterfaceConfig& costs) {
    logger.info("Enforcing Mesh Link Priority Costs (by overall link bandwidth):");
    logger.info(
        " -> Tier 1 (Cost {}): 10GbE, GbE, WiFi 6/6E/7 (~100-600Mbps), WiFi Direct (~250Mbps)",
        costs.cost_high_bandwidth);
    logger.info(
        " -> Tier 2 (Cost 10): MoCA/Coax (~1Gbps), Powerline (~200Mbps), Satellite/Starlink "
        "(~200Mbps), Cellular LTE/5G (~100Mbps)");
    logger.info(" -> Tier 3 (Cost 25): WiFi HaLow 802.11ah (~5Mbps), BLE 5.0+ GATT/L2CAP (~2Mbps)");
    logger.info(
        " -> Tier 4 (Cost 50): BT Classic PAN/RFCOMM (~723kbps), Thread/802.15.4 (~250kbps)");
    logger.info(" -> Tier 5 (Cost {}): LoRa via RNode (~0.3-50kbps)", costs.cost_lora);
    logger.info(" -> Tier 6 (Cost 250): VHF/UHF Packet Radio AX.25/VARA FM (~1.2-25kbps)");
    logger.info(" -> Tier 7 (Cost {}): HF Radio via KISS/ARDOP TNC (~0.1-3kbps)", costs.cost_hf);
}

// The elected hub is only logged: no link is opened to it.
asio::awaitable<void> elect_bootstrap_hub(const BootstrapOptions& options) {
    // `options` refers to init_rns's own by-value parameter, which lives on because init_rns
    // awaits this call; spawned on its own, this coroutine could outlast it.
    const bool resolved = co_await options.resolve_seed(options.seed_host, dns_seed_port);
    std::string elected;
    if (resolved) {
        logger.info("DNS Seed {} resolved successfully.", options.seed_host);
        elected = options.seed_host;
    } else {
        logger.warn(
            "DNS Seed {} failed to resolve. Network is partitioned. Falling back to hardcoded "
            "Korvast IPs.",
            options.seed_host);
        // Only the first fallback is considered. An empty list gives an empty name, as front() on
        // an empty container is undefined.
        elected = options.fallback_hubs.empty() ? std::string() : options.fallback_hubs.front();
    }
    logger.info("Elected TCPClient Mesh Bootstrap Korvast: {}", elected);
}

void log_internet_bindings(const core::NodeConfig& config) {
    if (!config.bridge_internet_if_available) return;
    logger.info(
        "Internet Bridging is ON. Node will bridge local mesh traffic to the internet if "
        "possible.");
    for (const auto& client : config.tcp_client_interfaces) {
        if (!client.enabled) continue;
        logger.info("Binding [TCPClientInterface] -> Tunneling to public internet hub at {}:{}",
                    client.target_host, client.target_port);
    }
    const auto& server = config.tcp_server_interface;
    if (server.enabled) {
        logger.info("Binding [TCPServerInterface] -> Acting as a local routing hub on {}:{}",
                    server.listen_ip, server.listen_port);
    }
}

asio::awaitable<void> start_auto_interface(const std::shared_ptr<mesh::MeshTransport>& transport,
                                           const core::AutoInterfaceConfig& section) {
    logger.info("Binding [AutoInterface] -> IPv6 multicast LAN discovery (group='{}')",
                section.group_id);
    auto executor = co_await asio::this_coro::executor;
    auto created = mesh::AutoInterface::create(executor, section.group_id, lan_auto_interface_port,
                                               transport->identity_hash());
    // Returning without an error lets init_rns go on: a node without LAN discovery can still use
    // its other interfaces.
    if (!created) {
        logger.warn("AutoInterface: Failed to bind ({}) — LAN discovery disabled", created.error());
        co_return;
    }
    mesh::AutoInterface::spawn(*created, transport, lan_auto_interface_port);
    logger.info("AutoInterface: LAN peer discovery active on ff02::1 port {}",
                lan_auto_interface_port);
}

asio::awaitable<void> start_kiss_radio(const std::shared_ptr<mesh::MeshTransport>& transport,
                                       const core::KISSInterfaceConfig& section) {
    logger.info("Binding [KISSInterface] -> Opening TNC on {} at {} baud", section.port,
                section.baud);
    auto opened = co_await mesh::KissInterface::open(section.port, section.baud, transport);
    if (!opened) {
        logger.warn("KISSInterface: Failed to open TNC on {}: {} — radio interface disabled",
                    section.port, opened.error());
        co_return;
    }
    // Reached only once the TNC is open, so a radio that failed to open is not registered with the
    // transport.
    co_await transport->register_interface(*opened);
    logger.info("KISSInterface: TNC on {} active — AX.25 mesh operational", section.port);
}

}  // namespace

// Gives the environment's override in milliseconds when the whole text is a positive number, else
// the default: "250" gives 250 ms, while "250ms", "0", "-5", an empty text and an overflowing
// number all give 300 s.
std::chrono::steady_clock::duration process_gossip_period() {
    const char* text = std::getenv("VESK_TEST_GOSSIP_PERIOD_MS");
    if (text == nullptr) return gossip_period;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a stale value would make a good
    // number look out of range.
    errno = 0;
    const long long ms = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || ms <= 0) return gossip_period;
    return std::chrono::milliseconds(ms);
}

asio::awaitable<bool> resolve_with_system(std::string host, std::uint16_t port) {
    // getaddrinfo can block for seconds, so it goes through core::run_blocking. The closure owns
    // its host text and port and refers to nothing in this coroutine's frame.
    auto lookup = [host = std::move(host), port] {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        // Only success or failure counts, so the address list is released unread.
        if (found != nullptr) ::freeaddrinfo(found);
        return status == 0;
    };
    const bool resolved = co_await core::run_blocking(std::move(lookup));
    co_return resolved;
}

// `config` is held by reference across the awaits and must live until this finishes; the two tasks
// spawned at the end get none of it. The other parameters are owned by the coroutine.
asio::awaitable<Result<void, std::string>> init_rns(std::shared_ptr<mesh::MeshTransport> transport,
                                                    const core::NodeConfig& config,
                                                    core::VeskDBHandle store,
                                                    std::shared_ptr<StakeQuery> stake,
                                                    BootstrapOptions options) {
    logger.info("Loading Reticulum configuration from: {}", config.rns_config_dir);
    log_link_costs(config.interface_priorities);
    logger.info("Initializing Hardware Interfaces...");
    logger.info("Initiating Multi-Layer Bootstrapping sequence.");
    // Awaited, so a slow lookup delays the interfaces below; its outcome changes only the log.
    co_await elect_bootstrap_hub(options);
    log_internet_bindings(config);

    if (config.auto_interface.enabled)
        co_await start_auto_interface(transport, config.auto_interface);
    logger.info(
        "Binding [BluetoothInterface] -> Searching for local paired RFCOMM/L2CAP devices...");
    if (config.rnode_interface.enabled) {
        // Only named: no RNode driver exists, so no port is opened for it.
        logger.info("Binding [SerialInterface] -> Looking for LoRa RNode on {} at {} baud.",
                    config.rnode_interface.port, config.rnode_interface.baud);
    }
    if (config.kiss_interface.enabled) co_await start_kiss_radio(transport, config.kiss_interface);

    const std::string identity = transport->identity_hash();
    logger.info("Node identity hash: {}", identity);
    auto registered = co_await transport->register_destination(node_state_destination);
    // The gossip task is given the key and hash from this registration, so a failure stops here
    // instead of being passed over as an interface failure is.
    if (!registered) {
        co_return unexpected(
            fmt::format("Failed to register destination: {}", registered.error().message()));
    }
    logger.info("Registered Reticulum Destination: {}", registered->key);
    // Other nodes' digests travel as the app data of their node-state announces; nothing
    // else may come in that way.
    transport->deliver_announces(node_state_destination,
                                 {static_cast<std::uint32_t>(mesh::MessageType::SyncDigest)});

    co_await mesh::start_ble_discovery_service(identity);

    auto verified_korvasts = std::make_shared<VerifiedKorvasts>();
    auto executor = co_await asio::this_coro::executor;
    // One index for both tasks, so that the gossip sees every record the listener merges.
    auto digest_index = std::make_shared<StateDigestIndex>();
    // `transport`, `store` and `digest_index` are copied because the gossip task below needs them
    // too; the stake query and the verified set are moved, this being their last use. The answer
    // budget takes the gossip interval as its period, so a shortened interval shortens both.
    ListenerContext listener{
        transport,
        store,
        std::move(stake),
        std::move(verified_korvasts),
        std::make_shared<DigestAnswerBudget>(DigestAnswerLimits{.period = options.gossip_interval}),
        digest_index};
    core::spawn(executor, "packet_listener_task",
                packet_listener_task(std::move(listener), options.receive_retry));
    // Spawned rather than awaited: the task never returns, so awaiting it would keep init_rns from
    // finishing. `store` and `digest_index` are moved here at their last use.
    core::spawn(
        executor, "gossip_broadcaster_task",
        gossip_broadcaster_task(registered->key, registered->hash, std::move(store), transport,
                                options.gossip_interval, std::move(digest_index)));
    logger.info("Reticulum stack natively mounted.");
    co_return Result<void, std::string>{};
}

}  // namespace vesk::network
