#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "core/cancellation.h"

namespace vesk::core {
struct NodeConfig;
struct HardwareInventory;
}  // namespace vesk::core
namespace vesk::mesh {
class MeshTransport;
class ReticulumTransport;
}  // namespace vesk::mesh
namespace vesk::network {
class RepeaterOtaServer;
}

namespace vesk::main {

// What the start table hands to the services: everything the main task built before it.
struct StartContext {
    const core::NodeConfig& config;
    const std::filesystem::path& data_dir;
    const core::HardwareInventory& hardware;
    std::shared_ptr<mesh::ReticulumTransport> reticulum;
    std::shared_ptr<mesh::MeshTransport> transport;
    core::CancellationToken shutdown_token;
    boost::asio::any_io_executor executor;  // where the services run
};

// Starts every service of the start table whose condition holds, in the table's order, and
// logs the lines of the rows whose hardware is missing. Returns the firmware store, which the
// main task keeps; waits only for the firmware load.
boost::asio::awaitable<std::shared_ptr<network::RepeaterOtaServer>> start_services(
    const StartContext& context);

// A runner: races `service` against the token; when the token wins, logs `shutdown_line`.
boost::asio::awaitable<void> run_until_shutdown(std::string shutdown_line,
                                                boost::asio::awaitable<void> service,
                                                core::CancellationToken shutdown_token);

}  // namespace vesk::main
