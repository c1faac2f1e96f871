#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async_rwlock.h"
#include "core/config.h"
#include "core/hardware.h"
#include "mesh/zmp.h"

// The offer side of resource sharing: which resource types this node offers, the resource
// announcements built for them, and the load samples of lease heartbeats. Announcements and
// heartbeats are built and logged but go nowhere, and no lease is ever created here.

namespace vesk::network {

// One lease a client holds on this node. Plain record.
struct ActiveLease {
    std::string lessee;
    std::uint64_t lease_ref = 0;
    std::uint64_t started_at = 0;  // Unix seconds
    std::uint64_t bytes_served = 0;
    std::uint64_t heartbeats_sent = 0;
};

// The leases by id, shared by reference count; `leases` only under `lock`.
struct LeaseMap {
    core::AsyncRwLock lock;
    std::unordered_map<std::uint64_t, ActiveLease> leases;
};

// The periodic proof of service for one lease.
struct LeaseHeartbeat {
    std::string provider_hash;
    std::string aux_text;  // empty
    std::uint64_t lease_ref = 0;
    std::uint64_t uptime_secs = 0;
    std::uint64_t bytes_served = 0;
    std::uint64_t timestamp = 0;  // Unix seconds
    std::uint64_t sequence = 0;   // the lease's heartbeats_sent after this one
    std::uint8_t cpu_percent = 0;
    std::uint8_t gpu_percent = 0;

    bool operator==(const LeaseHeartbeat&) const = default;
};

// Where the provider looks and how long it waits; the node uses the defaults.
struct ResourceProviderOptions {
    // /proc, /sys and /dev, and where df and nvidia-smi are found.
    core::HardwareProbeOptions probe;
    // Stand in for announce_interval_secs and heartbeat_interval_secs when set.
    std::optional<std::chrono::steady_clock::duration> announce_interval;
    std::optional<std::chrono::steady_clock::duration> heartbeat_interval;
    // Between the two CPU samples of a heartbeat.
    std::chrono::steady_clock::duration cpu_sample_pause = std::chrono::milliseconds(100);
};

// A configured interval in seconds as a timer duration; 0 becomes 1 s, with a warn line naming
// `key`, and values past the clock's range wait for ever.
std::chrono::steady_clock::duration configured_interval(std::uint64_t seconds,
                                                        std::string_view key);

// The types offered, in announcement order: Compute and BareMetal (expose_ssh), GPU
// (expose_gpu, unless `gpu_name` is "None"), Storage, SerialConsole (the lists not empty),
// Docker. NetworkPort never.
std::vector<mesh::ResourceType> offered_resource_types(const core::ResourceProviderConfig& config,
                                                       const mesh::ResourceCapabilities& found);

// The announcement of `type`: id "mock_resource_" plus its display text, the rate for every
// type, available while active < max.
mesh::ResourceAnnouncePayload build_resource_announce(mesh::ResourceType type,
                                                      const mesh::ResourceCapabilities& found,
                                                      std::uint64_t quon_rate_per_hour,
                                                      std::uint32_t active_leases,
                                                      std::uint32_t max_leases);

// Discovers the machine, decides the offered types and starts the announce loop (first pass at
// once, then every announce interval) and the heartbeat loop as tasks of their own, which watch
// no token. Returns only when nothing is offered (after a warn line); otherwise idles for ever,
// so the caller races it against the shutdown token.
boost::asio::awaitable<void> start_resource_provider(core::ResourceProviderConfig config);
boost::asio::awaitable<void> start_resource_provider(core::ResourceProviderConfig config,
                                                     ResourceProviderOptions options);

// Every `interval` (the first after one interval), a heartbeat per lease under the map's write
// lock, held for the whole pass. Never returns.
boost::asio::awaitable<void> heartbeat_loop(std::shared_ptr<LeaseMap> leases,
                                            std::chrono::steady_clock::duration interval,
                                            ResourceProviderOptions options);

// Counts one more heartbeat on `lease` and measures the CPU load over `cpu_sample_pause` and
// the GPU load reported by nvidia-smi (0 when either cannot be read). `lease` is borrowed for
// the call.
boost::asio::awaitable<LeaseHeartbeat> generate_heartbeat(ActiveLease& lease,
                                                          std::string provider_hash,
                                                          ResourceProviderOptions options);

}  // namespace vesk::network
