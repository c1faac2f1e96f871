#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace vesk::mesh {

// The service identity under which the node makes itself known over Bluetooth LE.
inline constexpr std::string_view ble_discovery_service_id = "1337-VESK-NODE-DISCOVERY-0000";

// Logs the discovery service identity and the advertised payload (the node's identity hash
// text), then starts, on the caller's executor, a keep-alive task that sleeps
// `keep_alive_interval` at a time until the process ends. Touches no adapter; never fails.
boost::asio::awaitable<void> start_ble_discovery_service(
    std::string identity_hash,
    std::chrono::steady_clock::duration keep_alive_interval = std::chrono::seconds(10));

}  // namespace vesk::mesh
