#include "main/start_table.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/config.h"
#include "core/hardware.h"
#include "core/log.h"
#include "core/runtime.h"
#include "main/korvast_name.h"
#include "mesh/reticulum_transport.h"
#include "network/repeater_ota.h"

namespace vesk::main {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
const core::Logger logger{""};

Bytes announce_data_of(const core::NodeConfig& config) {
    if (!config.announce_host) return {};
    return Bytes(config.announce_host->begin(), config.announce_host->end());
}

// Row 12: the store always exists; it is loaded only in development mode from
// <data dir>/firmware/repeater.
asio::awaitable<std::shared_ptr<network::RepeaterOtaServer>> open_firmware_store(
    const StartContext& context) {
    const auto& ota = context.config.repeater_ota;
    auto store = std::make_shared<network::RepeaterOtaServer>(ota.dev_mode);
    if (!ota.enabled || !ota.dev_mode) co_return store;
    auto dir = context.data_dir / "firmware" / "repeater";
    std::error_code ec;
    auto status = std::filesystem::symlink_status(dir, ec);
    if (ec || !std::filesystem::exists(status)) co_return store;
    auto loading = store->load_from_file(dir);
    auto loaded = co_await std::move(loading);
    if (!loaded) logger.warn("Repeater OTA: {}", loaded.error());
    co_return store;
}

}  // namespace

asio::awaitable<void> run_until_shutdown(std::string shutdown_line, asio::awaitable<void> service,
                                         core::CancellationToken shutdown_token) {
    auto racing = std::move(service) || shutdown_token.wait();
    auto ended = co_await std::move(racing);
    if (ended.index() == 1) logger.info("{}", shutdown_line);
}

asio::awaitable<std::shared_ptr<network::RepeaterOtaServer>> start_services(
    const StartContext& context) {
    const auto& config = context.config;
    const auto& hardware = context.hardware;
    auto announce_data = announce_data_of(config);

    // Rows 1 and 2: the hub-name announcers, korvast_name first.
    if (config.korvast_name) {
        spawn_korvast_name_task(context.executor, context.transport, *config.korvast_name,
                                announce_data, config.discoverable, context.shutdown_token);
    }
    if (config.rns_name) {
        spawn_korvast_name_task(context.executor, context.transport, *config.rns_name,
                                announce_data, config.discoverable, context.shutdown_token);
    }

    // Row 3: path requests, with no token: the task ends by itself.
    if (!config.known_destinations.empty()) {
        core::spawn(context.executor, "path requests",
                    mesh::path_request_task(config.known_destinations, context.reticulum));
    }

    // Row 12 (the only wait of the table).
    auto opening = open_firmware_store(context);
    auto firmware = co_await std::move(opening);

    // Rows 15 to 17: the bridges start only with their hardware.
    if (!hardware.has_ble) logger.info("BLE Bridge: Skipped (no Bluetooth adapter detected)");
    if (!hardware.has_usb_wifi) logger.info("WiFi Mesh: Skipped (no USB WiFi adapter detected)");
    if (hardware.serial_ports.empty()) {
        logger.info("Serial Bridge: Skipped (no serial ports detected)");
    }

    co_return firmware;
}

}  // namespace vesk::main
