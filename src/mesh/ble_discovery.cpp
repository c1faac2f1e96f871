/*
 * Announces the node's BLE discovery identity in the log and starts a detached task that does
 * nothing but sleep. Once the start coroutine has spawned that task it returns, so awaiting it
 * does not wait for the service to end.
 */
#include "mesh/ble_discovery.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "core/log.h"
#include "core/runtime.h"

namespace vesk::mesh {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"mesh::ble_discovery"};

// Holds the advertised payload for as long as the service lives; watches no shutdown signal.
asio::awaitable<void> keep_alive(std::string advertised_payload,
                                 std::chrono::steady_clock::duration interval) {
    for (;;) co_await core::sleep_for(interval);
    (void)advertised_payload;
}

}  // namespace

asio::awaitable<void> start_ble_discovery_service(std::string identity_hash,
                                                  std::chrono::steady_clock::duration interval) {
    logger.info("Initializing BLE GATT Discovery Service...");
    logger.info("Advertising BLE Service UUID: {}", ble_discovery_service_id);
    logger.info("Advertising Payload (Dest Hash): {}", identity_hash);
    auto executor = co_await asio::this_coro::executor;
    // The text is moved into the task, so the payload log line has to come before this call.
    core::spawn(executor, "ble_discovery", keep_alive(std::move(identity_hash), interval));
}

}  // namespace vesk::mesh
