#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/db.h"
#include "core/result.h"
#include "network/sync/gossip.h"
#include "network/sync/korvast_proof.h"

namespace vesk::mesh {
class MeshTransport;
}

// The node's one-time mesh bootstrap: link-cost table, seed election, interface bindings, the
// LAN auto-interface and KISS radio, the node-state destination, BLE discovery, and the start of
// the envelope listener and the gossip task.

namespace vesk::network {

inline constexpr std::uint16_t dns_seed_port = 4965;
inline constexpr std::uint16_t lan_auto_interface_port = 4242;
inline constexpr std::string_view node_state_destination = "vesk.node.state";

// Resolves host and port with the system's name resolution; true when the look-up succeeded,
// even with no address.
using SeedResolver =
    std::function<boost::asio::awaitable<bool>(std::string host, std::uint16_t port)>;

// getaddrinfo on the blocking pool.
boost::asio::awaitable<bool> resolve_with_system(std::string host, std::uint16_t port);

// The gossip period of this process: gossip_period, unless the test-only environment variable
// VESK_TEST_GOSSIP_PERIOD_MS holds a positive number of milliseconds. Only the whole-node
// replication tests set it, to see a gossip turn without waiting five minutes; it is no
// configuration key and operators have no reason to set it.
std::chrono::steady_clock::duration process_gossip_period();

// Bootstrap settings; the node uses the defaults, tests replace the resolver and intervals.
struct BootstrapOptions {
    std::string seed_host{core::default_dns_seed_host};
    // Elected when the seed does not resolve; the first one wins. Documentation addresses: the
    // election is only logged, so operators see that no real hub was found.
    std::vector<std::string> fallback_hubs{"192.0.2.10", "192.0.2.11"};
    SeedResolver resolve_seed = resolve_with_system;
    // Also the period of the per-peer budget for digest answers.
    std::chrono::steady_clock::duration gossip_interval = process_gossip_period();
    std::chrono::steady_clock::duration receive_retry = std::chrono::seconds(1);
};

// Runs the bootstrap in its fixed order, logging each step. The LAN and KISS steps follow their
// sections' `enabled` flags and only log when they fail. The only failure is the registration
// of "vesk.node.state": "Failed to register destination: {}", and then no task is started.
// The listener and gossip tasks are spawned on the caller's executor and run until the process
// exits. `config` is read during the call only.
boost::asio::awaitable<Result<void, std::string>> init_rns(
    std::shared_ptr<mesh::MeshTransport> transport, const core::NodeConfig& config,
    core::VeskDBHandle store, std::shared_ptr<StakeQuery> stake, BootstrapOptions options = {});

}  // namespace vesk::network
