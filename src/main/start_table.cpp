#include "main/start_table.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/config.h"
#include "core/hardware.h"
#include "core/log.h"
#include "core/pacer.h"
#include "core/runtime.h"
#include "main/korvast_name.h"
#include "mesh/interface_manager.h"
#include "mesh/reticulum_transport.h"
#include "network/gateway/apt_proxy.h"
#include "network/gateway/dns_server.h"
#include "network/gateway/internet_gateway.h"
#include "network/gateway/time_beacon.h"
#include "network/portal/admin_server.h"
#include "network/portal/captive_portal.h"
#include "network/portal/portal_server.h"
#include "network/repeater/ble_repeater.h"
#include "network/repeater/ota_http_server.h"
#include "network/repeater/ota_service.h"
#include "network/repeater/repeater_ota.h"
#include "network/repeater/serial_repeater.h"
#include "network/repeater/wifi_mesh.h"
#include "network/resources/resource_client.h"
#include "network/resources/resource_provider.h"

namespace vesk::main {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
const core::Logger logger{""};

// A reference peer holds the announces of new destinations for 15 s and more once an interface
// hears announces at over 3 a second (counted over its last few, from the third on): the
// node's own announces keep this far apart, under that rate with room for jitter.
constexpr auto own_announce_spacing = std::chrono::milliseconds(750);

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

// Row 4: a DNS server that ends by itself reports its error.
asio::awaitable<void> dns_server_task(core::CancellationToken shutdown_token) {
    auto serving = network::start_dns_server(asio::ip::address_v4::loopback(), 5353);
    auto racing = std::move(serving) || shutdown_token.wait();
    auto ended = co_await std::move(racing);
    if (ended.index() == 1) {
        logger.info("DNS Server shutting down.");
        co_return;
    }
    const auto& result = std::get<0>(ended);
    if (!result) logger.error("DNS Server Failed: {}", result.error());
}

// Row 13's announce: the firmware service announces the moment an interface is online without
// asking for a turn, so that moment is its turn and the node's other announces follow it.
asio::awaitable<void> firmware_announce_turn(std::shared_ptr<mesh::MeshTransport> transport,
                                             std::shared_ptr<core::Pacer> pacer,
                                             core::CancellationToken shutdown_token) {
    auto waiting = mesh::wait_for_first_interface(*transport, mesh::first_announce_wait, nullptr);
    auto online = co_await (std::move(waiting) || shutdown_token.wait());
    if (online.index() == 0) pacer->open_with_turn();
}

// Row 14: the server waits 5 s, not watching the token, before it races the token.
asio::awaitable<void> ota_http_task(std::shared_ptr<network::RepeaterOtaServer> firmware,
                                    std::optional<std::string> usb_wifi,
                                    core::CancellationToken shutdown_token) {
    co_await core::sleep_for(std::chrono::seconds(5));
    co_await run_until_shutdown(
        "OTA HTTP Server shutting down.",
        network::start_ota_http_server(std::move(firmware), std::move(usb_wifi)),
        std::move(shutdown_token));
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
    // The announcers below take turns, so that an interface coming up hears them spread; the
    // firmware service's turn comes first when it runs.
    auto announces =
        std::make_shared<core::Pacer>(own_announce_spacing, config.repeater_ota.enabled);

    // Rows 1 and 2: the hub-name announcers, korvast_name first.
    if (config.korvast_name) {
        spawn_korvast_name_task(context.executor, context.transport, *config.korvast_name,
                                announce_data, config.discoverable, context.shutdown_token,
                                announces);
    }
    if (config.rns_name) {
        spawn_korvast_name_task(context.executor, context.transport, *config.rns_name,
                                announce_data, config.discoverable, context.shutdown_token,
                                announces);
    }

    // Row 3: path requests, with no token: the task ends by itself.
    if (!config.known_destinations.empty()) {
        core::spawn(context.executor, "path requests",
                    mesh::path_request_task(config.known_destinations, context.reticulum));
    }

    const auto& executor = context.executor;
    const auto& token = context.shutdown_token;
    auto runner = [&](std::string task, std::string line, asio::awaitable<void> service) {
        core::spawn(executor, std::move(task),
                    run_until_shutdown(std::move(line), std::move(service), token));
    };

    // Rows 4 to 6: local DNS, the package proxy and the internet gateway.
    core::spawn(executor, "dns server", dns_server_task(token));
    runner("apt mesh bridge", "APT Mesh Bridge shutting down.",
           network::start_apt_mesh_bridge(config.listening_port));
    if (config.internet_gateway.enabled) {
        runner(
            "internet_gateway_task", "Internet Gateway shutting down.",
            network::start_gateway_service(config.internet_gateway, context.transport, announces,
                                           context.shutdown_token));
    }

    // Rows 7 and 8: resource sharing.
    if (config.resource_provider.enabled) {
        runner("resource provider", "Resource Provider shutting down.",
               network::start_resource_provider(config.resource_provider));
    }
    runner("resource client", "Resource Client shutting down.",
           network::start_resource_client(context.transport));

    // Rows 9 to 11: the hotspot, only with a USB WiFi adapter. The start task holds no token.
    if (config.captive_portal.enabled && hardware.has_usb_wifi) {
        auto portal = std::make_shared<network::CaptivePortalService>(
            config.captive_portal, context.transport->identity_hash());
        core::spawn(executor, "captive portal start", network::run_captive_portal_start(portal));
        runner("captive portal splash", "Captive Portal splash server shutting down.",
               network::start_portal_server(config.captive_portal, portal));
        runner("captive portal admin", "Captive Portal admin panel shutting down.",
               network::start_admin_server(config.captive_portal, portal));
        logger.info("Captive Portal: WiFi hotspot spawned (SSID: {}-...)",
                    config.captive_portal.ssid_prefix);
    }

    // Row 12 (the only wait of the table).
    auto opening = open_firmware_store(context);
    auto firmware = co_await std::move(opening);

    // Rows 13 and 14: the firmware services only read the store.
    if (config.repeater_ota.enabled) {
        core::spawn(executor, "firmware announce turn",
                    firmware_announce_turn(context.transport, announces, token));
        runner("ota service", "OTA Service shutting down.",
               network::start_ota_service(context.transport, firmware));
        core::spawn(executor, "ota http server", ota_http_task(firmware, hardware.usb_wifi, token));
    }

    // Rows 15 to 17: the bridges start only with their hardware, each with its own manager.
    if (hardware.has_ble) {
        runner("ble bridge", "BLE Repeater Bridge shutting down.",
               network::start_ble_scanner(context.transport,
                                          std::make_shared<mesh::InterfaceManager>()));
    } else {
        logger.info("BLE Bridge: Skipped (no Bluetooth adapter detected)");
    }
    if (hardware.has_usb_wifi) {
        runner("wifi mesh", "WiFi Mesh shutting down.",
               network::start_wifi_mesh(context.transport,
                                        std::make_shared<mesh::InterfaceManager>()));
    } else {
        logger.info("WiFi Mesh: Skipped (no USB WiFi adapter detected)");
    }
    if (!hardware.serial_ports.empty()) {
        network::SerialBridgeOptions serial;
        // The KISS radio's port is never probed as a repeater.
        if (config.kiss_interface.enabled) serial.kiss_port = config.kiss_interface.port;
        runner(
            "serial bridge", "Serial Repeater Bridge shutting down.",
            network::start_serial_scanner(
                context.transport, std::make_shared<mesh::InterfaceManager>(), std::move(serial)));
    } else {
        logger.info("Serial Bridge: Skipped (no serial ports detected)");
    }

    // Row 18: the time beacon, last.
    runner("time beacon", "Time Beacon shutting down.",
           network::start_time_beacon(context.transport, network::time_beacon_period,
                                      mesh::first_announce_wait, announces));

    co_return firmware;
}

}  // namespace vesk::main
