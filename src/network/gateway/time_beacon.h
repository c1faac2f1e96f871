#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bytes.h"
#include "core/pacer.h"
#include "mesh/transport.h"

// The node's clock on the mesh: the destination "vesk.korvast.time", announced once as soon as
// an interface is online and then every period, with 8 bytes of app data.

namespace vesk::network {

inline constexpr std::string_view time_beacon_destination_name = "vesk.korvast.time";
inline constexpr std::chrono::seconds time_beacon_period{60};

// The beacon's app data: `unix_time` truncated to 32 bits little-endian, then the first four
// bytes of `node_id` (fewer when it is shorter), zero-filled to 8 bytes. Pure.
Bytes build_announce_data(std::string_view node_id, std::uint64_t unix_time);

// The same with the system clock's Unix time (0 before 1970).
Bytes build_announce_data(std::string_view node_id);

// Registers the destination and, once an interface is online (after `first_wait` without one
// it says so and goes on waiting), announces it once and then on every tick of a fixed-rate
// timer whose first tick comes one `period` later. Each announce waits for its turn of
// `pacer` when one is given (the node's announces, spread). A failed announce is logged and
// the next tick tries again. Returns only when the registration fails (logged); otherwise runs
// until dropped.
boost::asio::awaitable<void> start_time_beacon(
    std::shared_ptr<mesh::MeshTransport> transport,
    std::chrono::steady_clock::duration period = time_beacon_period,
    std::chrono::steady_clock::duration first_wait = mesh::first_announce_wait,
    std::shared_ptr<core::Pacer> pacer = nullptr);

}  // namespace vesk::network
