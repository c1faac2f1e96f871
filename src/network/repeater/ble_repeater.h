#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "mesh/transport.h"

namespace vesk::mesh {
class InterfaceManager;
}  // namespace vesk::mesh

namespace vesk::network {

// The repeater's GATT identifiers (16-bit ids inside the Bluetooth Base UUID), lower case.
inline constexpr std::string_view repeater_service_uuid = "000071f7-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view repeater_tx_uuid = "000071f1-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view repeater_rx_uuid = "000071f2-0000-1000-8000-00805f9b34fb";

// What a peripheral advertises.
struct BleProperties {
    std::optional<std::string> local_name;
    std::vector<std::string> services;  // UUIDs, lower case
};

// One GATT characteristic as discovered on a connected peripheral.
struct BleCharacteristic {
    std::string uuid;    // lower case
    std::string handle;  // the central's own reference to it
};

// One notification: the characteristic it came from and its value.
struct BleNotification {
    std::string uuid;
    Bytes value;
};

// The notifications of all subscribed characteristics of one peripheral, in arrival order.
class BleNotificationStream {
public:
    virtual ~BleNotificationStream() = default;
    // The next notification; nullopt once the peripheral is gone (the stream has ended).
    virtual boost::asio::awaitable<std::optional<BleNotification>> next() = 0;
};

// A peripheral as the Bluetooth LE central knows it. Errors are the central's own texts.
// Every call may come from any task.
class BlePeripheral {
public:
    virtual ~BlePeripheral() = default;
    // The peripheral's identifier text (for BlueZ its object path below /org/bluez/).
    virtual std::string id() const = 0;
    // nullopt when nothing is known about it.
    virtual boost::asio::awaitable<Result<std::optional<BleProperties>, std::string>>
    properties() = 0;
    virtual boost::asio::awaitable<Result<void, std::string>> connect() = 0;
    virtual boost::asio::awaitable<Result<void, std::string>> discover_services() = 0;
    // The characteristics of every service.
    virtual boost::asio::awaitable<Result<std::vector<BleCharacteristic>, std::string>>
    characteristics() = 0;
    virtual boost::asio::awaitable<Result<void, std::string>> subscribe(
        const BleCharacteristic& characteristic) = 0;
    virtual boost::asio::awaitable<Result<std::unique_ptr<BleNotificationStream>, std::string>>
    notifications() = 0;
    virtual boost::asio::awaitable<Result<void, std::string>> write_without_response(
        const BleCharacteristic& characteristic, ByteView value) = 0;
    virtual boost::asio::awaitable<Result<void, std::string>> disconnect() = 0;
};

class BleAdapter {
public:
    virtual ~BleAdapter() = default;
    // A scan without a service filter.
    virtual boost::asio::awaitable<Result<void, std::string>> start_scan() = 0;
    virtual boost::asio::awaitable<Result<void, std::string>> stop_scan() = 0;
    // The peripherals the adapter knows of.
    virtual boost::asio::awaitable<Result<std::vector<std::shared_ptr<BlePeripheral>>, std::string>>
    peripherals() = 0;
};

// A Bluetooth LE central: the system's BlueZ daemon in the node, a fake in tests.
class BleCentral {
public:
    virtual ~BleCentral() = default;
    virtual boost::asio::awaitable<Result<std::vector<std::shared_ptr<BleAdapter>>, std::string>>
    adapters() = 0;
};

// Knobs of the BLE bridge; the node uses the defaults.
struct BleBridgeOptions {
    // The central to use; unset means BlueZ on the bus at `bus_address` (empty: the system bus).
    std::shared_ptr<BleCentral> central;
    std::string bus_address;
    std::chrono::steady_clock::duration scan_time = std::chrono::seconds(5);
    std::chrono::steady_clock::duration cycle_pause = std::chrono::seconds(15);
    // BlueZ only: how long one bus call, and service discovery after connecting, may take.
    std::chrono::milliseconds call_limit{25'000};
    std::chrono::milliseconds discovery_limit{10'000};
};

// Connects to BlueZ on the bus at `bus_address` (empty: the system bus). Fails with the bus's
// text when the bus or BlueZ cannot be reached.
boost::asio::awaitable<Result<std::shared_ptr<BleCentral>, std::string>> open_bluez_central(
    std::string bus_address, std::chrono::milliseconds call_limit = std::chrono::seconds(25),
    std::chrono::milliseconds discovery_limit = std::chrono::seconds(10));

// The BLE link of one connected repeater: each packet is one write without response to its
// RX characteristic. send_raw may be called from any task.
class BleMeshInterface final : public mesh::MeshInterface {
public:
    BleMeshInterface(std::string name, std::shared_ptr<BlePeripheral> peripheral,
                     BleCharacteristic write_characteristic);

    // The repeater name.
    std::string name() const override;
    // A failed write is `Other` "BLE write to {name}: {error}".
    boost::asio::awaitable<Result<void, mesh::TransportError>> send_raw(ByteView data) override;

private:
    std::string name_;
    std::shared_ptr<BlePeripheral> peripheral_;
    BleCharacteristic write_characteristic_;
};

// The repeater names with a running relay, shared by the scanner and its relays.
struct ConnectedRepeaters;

// Hands every non-empty TX notification of one connected repeater to inject_packet with the
// repeater name as source, until the notification stream ends (the board disconnected, BlueZ
// removed it or left the bus); then the stream is released, the board disconnected,
// `interface` unregistered from the transport, the manager entry goes DOWN and the name leaves
// `connected`.
boost::asio::awaitable<void> relay_ble_repeater(std::string name,
                                                std::shared_ptr<BlePeripheral> peripheral,
                                                std::shared_ptr<mesh::MeshInterface> interface,
                                                std::shared_ptr<mesh::MeshTransport> transport,
                                                std::shared_ptr<mesh::InterfaceManager> manager,
                                                std::shared_ptr<ConnectedRepeaters> connected);

// The BLE repeater bridge: uses the first adapter, registers "vesk.repeater.ble", then scans
// in cycles and connects every board that advertises the repeater service, registering each
// as a BleMeshInterface. Returns only when no adapter can be used or the destination cannot be
// registered (logged); stop it by racing it against the shutdown token (relays keep running).
boost::asio::awaitable<void> start_ble_scanner(std::shared_ptr<mesh::MeshTransport> transport,
                                               std::shared_ptr<mesh::InterfaceManager> manager,
                                               BleBridgeOptions options = {});

}  // namespace vesk::network
