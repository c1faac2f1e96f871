/*
 * Bridges BLE repeater boards into the mesh through BlueZ. The scanner works in cycles and hands
 * each peripheral found to handle_peripheral, which connects it, subscribes to its TX
 * characteristic, registers the board with the manager and the transport, and spawns a relay task.
 * Board traffic then runs from the notification stream through the relay into the transport; mesh
 * traffic runs from send_raw to the RX characteristic. The BlueZ classes share one mutex-guarded
 * client whose blocking calls run on the pool, while each subscribed board has a bus connection of
 * its own for notifications. On a peripheral, characteristics() and subscribe() must come before
 * notifications().
 */
#include "network/repeater/ble_repeater.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/async_rwlock.h"
#include "core/log.h"
#include "core/runtime.h"
#include "mesh/interface_manager.h"
#include "sys/dbus.h"

namespace vesk::network {

namespace asio = boost::asio;
using mesh::TransportError;

// The boards now bridged. handle_peripheral adds a name just before it spawns the relay, and the
// relay removes it as its last step; in between, scan cycles leave the board alone. Boards are
// told apart here by name, not by device path.
struct ConnectedRepeaters {
    core::AsyncRwLock lock;
    std::vector<std::string> names;  // guarded by `lock`
};

namespace {

const core::Logger logger{"network::ble_repeater"};

constexpr std::uint8_t ble_cost = 20;
constexpr std::string_view bluez_root = "/org/bluez/";

// ---- BlueZ as the central ----

// One connection to BlueZ shared by the adapters and peripherals; the client is not
// thread-safe, so its calls take turns.
struct BluezSession {
    std::mutex mutex;
    sys::BluezClient client;  // guarded by `mutex`
    // Kept after the client is open because subscribe() opens a further connection to the same
    // bus.
    std::string address;
    // Handed on to each notification connection; the discovery limit below bounds the polling in
    // discover_services() instead.
    std::chrono::milliseconds call_limit;
    std::chrono::milliseconds discovery_limit;

    BluezSession(sys::BluezClient c, std::string a, std::chrono::milliseconds call,
                 std::chrono::milliseconds discovery)
        : client(std::move(c)),
          address(std::move(a)),
          call_limit(call),
          discovery_limit(discovery) {}
};

// Runs `job(client)` on the blocking pool with the session's lock held.
template <typename F>
auto on_client(std::shared_ptr<BluezSession> session, F job)
    -> asio::awaitable<std::invoke_result_t<F&, sys::BluezClient&>> {
    // The closure shares ownership of the session, so the client and its mutex live as long as the
    // job does. A slow bus call makes the other adapters' and peripherals' calls wait, but on pool
    // threads, not on the I/O threads. The result is returned by value and built before the lock
    // is released.
    auto locked = [session, job]() mutable {
        std::scoped_lock lock(session->mutex);
        return job(session->client);
    };
    auto done = co_await core::run_blocking(locked);
    co_return done;
}

// Turns the outcome of a client call into the Result the interfaces use, with the error text
// unchanged.
Result<void, std::string> plain(tl::expected<void, std::string> outcome) {
    if (!outcome) return unexpected(outcome.error());
    return {};
}

// Waits on the stream's bus socket on the I/O threads, so a connected board holds no pool
// thread. Owns the stream's bus connection: it is released with this object.
class BluezStream final : public BleNotificationStream {
public:
    BluezStream(asio::posix::stream_descriptor socket,
                std::unique_ptr<sys::BluezNotifications> stream,
                std::vector<BleCharacteristic> characteristics)
        : socket_(std::move(socket)),
          stream_(std::move(stream)),
          characteristics_(std::move(characteristics)) {}

    // Gives the next value, or nullopt once the stream is over. A poll error, an end event and a
    // failed or cancelled wait all look the same to the caller, which is to stop reading then.
    asio::awaitable<std::optional<BleNotification>> next() override {
        for (;;) {
            // Poll comes before the wait: messages the connection has already read into memory
            // would not make the socket readable again, so waiting first could leave them lying
            // there.
            auto event = stream_->poll();
            if (!event || (*event && (*event)->ended)) co_return std::nullopt;
            if (*event) {
                std::string uuid;
                // An event names its characteristic by object path, while callers compare UUIDs,
                // so the path is looked up in the list taken from characteristics(). A path not in
                // that list leaves the UUID empty, and the relay then skips the value.
                for (const auto& c : characteristics_) {
                    if (c.handle == (*event)->characteristic) uuid = c.uuid;
                }
                co_return BleNotification{uuid,
                                          Bytes((*event)->value.begin(), (*event)->value.end())};
            }
            // Reached only when poll had no event. This waits for readability without reading
            // anything; the bytes are left for the next poll.
            auto [ec] = co_await socket_.async_wait(asio::posix::descriptor_base::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::nullopt;
        }
    }

private:
    asio::posix::stream_descriptor socket_;  // a duplicate of the connection's descriptor
    std::unique_ptr<sys::BluezNotifications> stream_;
    std::vector<BleCharacteristic> characteristics_;
};

class BluezPeripheral final : public BlePeripheral {
public:
    BluezPeripheral(std::shared_ptr<BluezSession> session, std::string path)
        : session_(std::move(session)), path_(std::move(path)) {}

    std::string id() const override {
        // Drops the common prefix: "/org/bluez/hci0/dev_AA" becomes "hci0/dev_AA". A path without
        // the prefix is given whole.
        return path_.starts_with(bluez_root) ? path_.substr(bluez_root.size()) : path_;
    }

    // Has three outcomes: an error when the call failed, an empty optional when BlueZ no longer
    // knows the device, and the properties otherwise.
    asio::awaitable<Result<std::optional<BleProperties>, std::string>> properties() override {
        auto path = path_;
        auto read = [path](sys::BluezClient& client) { return client.device(path); };
        auto device = co_await on_client(session_, read);
        if (!device) co_return unexpected(device.error());
        if (!*device) co_return std::optional<BleProperties>();
        co_return std::optional<BleProperties>(BleProperties{(*device)->name, (*device)->uuids});
    }

    asio::awaitable<Result<void, std::string>> connect() override {
        auto path = path_;
        auto job = [path](sys::BluezClient& client) { return client.connect(path); };
        auto done = co_await on_client(session_, job);
        co_return plain(done);
    }

    // BlueZ resolves the services by itself after connecting; this waits until it has.
    asio::awaitable<Result<void, std::string>> discover_services() override {
        // The limit covers the whole wait, not a single call. It is checked only between calls, so
        // a slow call can run past it.
        const auto deadline = std::chrono::steady_clock::now() + session_->discovery_limit;
        auto path = path_;
        for (;;) {
            auto read = [path](sys::BluezClient& client) { return client.device(path); };
            auto device = co_await on_client(session_, read);
            if (!device) co_return unexpected(device.error());
            if (!*device) co_return unexpected(std::string("device is gone"));
            // Looked at before the deadline, so the services are checked at least once and a late
            // success still counts. With a limit of 250 ms and quick calls, the checks fall at
            // about 0, 100, 200 and 300 ms, and the last one gives up if they are still
            // unresolved.
            if ((*device)->services_resolved) co_return Result<void, std::string>{};
            if (std::chrono::steady_clock::now() >= deadline) {
                co_return unexpected(std::string("services not resolved in time"));
            }
            co_await core::sleep_for(std::chrono::milliseconds(100));
        }
    }

    asio::awaitable<Result<std::vector<BleCharacteristic>, std::string>> characteristics()
        override {
        auto path = path_;
        auto read = [path](sys::BluezClient& client) { return client.characteristics(path); };
        auto found = co_await on_client(session_, read);
        if (!found) co_return unexpected(found.error());
        std::vector<BleCharacteristic> out;
        // The D-Bus object path serves as the handle; subscribing, writing and matching
        // notifications all go by it.
        for (const auto& c : *found) out.push_back({c.uuid, c.path});
        {
            // Remembered for notifications(), which gives the stream this list to turn paths into
            // UUIDs. Without an earlier call here the stream would know no UUID, and the relay
            // would drop every value.
            std::scoped_lock lock(mutex_);
            known_ = out;
        }
        co_return out;
    }

    asio::awaitable<Result<void, std::string>> subscribe(const BleCharacteristic& c) override {
        // The stream listens before the subscription starts, so no early value is missed.
        auto address = session_->address;
        auto path = path_;
        auto limit = session_->call_limit;
        auto open = [address, path, limit] {
            return sys::BluezNotifications::open(address, path, limit);
        };
        // Opened on the pool but outside the session's lock, since it makes a connection of its
        // own and does not touch the shared client.
        auto opened = co_await core::run_blocking(open);
        if (!opened) co_return unexpected(opened.error());
        {
            std::scoped_lock lock(mutex_);
            // The first connection is kept; on a repeated subscribe the newly opened one is
            // released when this coroutine ends.
            if (!stream_) stream_ = std::make_unique<sys::BluezNotifications>(std::move(*opened));
        }
        auto handle = c.handle;
        auto job = [handle](sys::BluezClient& client) { return client.start_notify(handle); };
        auto done = co_await on_client(session_, job);
        co_return plain(done);
    }

    // Hands the subscription's connection to the stream, which releases it when it ends.
    asio::awaitable<Result<std::unique_ptr<BleNotificationStream>, std::string>> notifications()
        override {
        auto executor = co_await asio::this_coro::executor;
        std::unique_ptr<sys::BluezNotifications> stream;
        std::vector<BleCharacteristic> known;
        {
            std::scoped_lock lock(mutex_);
            // Taken out under the lock, so one subscription yields one stream: a second call finds
            // none and answers "not subscribed". The same holds after a failure further down,
            // because the connection is released on that path too.
            stream = std::move(stream_);
            known = known_;
        }
        if (!stream) co_return unexpected(std::string("not subscribed"));
        // The Asio descriptor closes what it is given, and the bus connection closes its own
        // descriptor as well, so each needs one of its own. The duplicate refers to the same
        // socket and so becomes readable at the same moments. Close-on-exec keeps it out of
        // programs this process starts.
        const int fd = ::fcntl(stream->descriptor(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) co_return unexpected(std::string(std::strerror(errno)));
        asio::posix::stream_descriptor socket(executor, fd);
        co_return std::unique_ptr<BleNotificationStream>(
            new BluezStream(std::move(socket), std::move(stream), std::move(known)));
    }

    asio::awaitable<Result<void, std::string>> write_without_response(const BleCharacteristic& c,
                                                                      ByteView value) override {
        auto handle = c.handle;
        // Copied before the first suspension, because the write runs later on a pool thread and
        // must not depend on the caller's buffer.
        std::vector<std::uint8_t> bytes(value.begin(), value.end());
        auto job = [handle, bytes](sys::BluezClient& client) {
            return client.write_without_response(handle, bytes);
        };
        auto done = co_await on_client(session_, job);
        co_return plain(done);
    }

    asio::awaitable<Result<void, std::string>> disconnect() override {
        auto path = path_;
        auto job = [path](sys::BluezClient& client) { return client.disconnect(path); };
        auto done = co_await on_client(session_, job);
        co_return plain(done);
    }

private:
    std::shared_ptr<BluezSession> session_;
    std::string path_;
    // Held only in blocks without a co_await: a coroutine may resume on another thread, and a
    // std::mutex has to be unlocked by the thread that locked it.
    std::mutex mutex_;  // guards the two below
    std::vector<BleCharacteristic> known_;
    std::unique_ptr<sys::BluezNotifications> stream_;  // until the relay takes it
};

class BluezAdapter final : public BleAdapter {
public:
    BluezAdapter(std::shared_ptr<BluezSession> session, std::string path)
        : session_(std::move(session)), path_(std::move(path)) {}

    asio::awaitable<Result<void, std::string>> start_scan() override {
        auto path = path_;
        auto job = [path](sys::BluezClient& client) { return client.start_discovery(path); };
        auto done = co_await on_client(session_, job);
        co_return plain(done);
    }
    asio::awaitable<Result<void, std::string>> stop_scan() override {
        auto path = path_;
        auto job = [path](sys::BluezClient& client) { return client.stop_discovery(path); };
        auto done = co_await on_client(session_, job);
        co_return plain(done);
    }
    asio::awaitable<Result<std::vector<std::shared_ptr<BlePeripheral>>, std::string>> peripherals()
        override {
        auto path = path_;
        auto job = [path](sys::BluezClient& client) { return client.devices(path); };
        auto devices = co_await on_client(session_, job);
        if (!devices) co_return unexpected(devices.error());
        std::vector<std::shared_ptr<BlePeripheral>> out;
        for (const auto& device : *devices) {
            // New objects on each call, so a peripheral from an earlier cycle shares only the
            // session with them; its subscription and known characteristics are not carried over.
            out.push_back(std::make_shared<BluezPeripheral>(session_, device.path));
        }
        co_return out;
    }

private:
    std::shared_ptr<BluezSession> session_;
    std::string path_;
};

class BluezCentral final : public BleCentral {
public:
    explicit BluezCentral(std::shared_ptr<BluezSession> session) : session_(std::move(session)) {}

    asio::awaitable<Result<std::vector<std::shared_ptr<BleAdapter>>, std::string>> adapters()
        override {
        auto job = [](sys::BluezClient& client) { return client.adapters(); };
        auto paths = co_await on_client(session_, job);
        if (!paths) co_return unexpected(paths.error());
        std::vector<std::shared_ptr<BleAdapter>> out;
        for (const auto& path : *paths)
            out.push_back(std::make_shared<BluezAdapter>(session_, path));
        co_return out;
    }

private:
    std::shared_ptr<BluezSession> session_;
};

// ---- The bridge ----

const BleCharacteristic* find_uuid(const std::vector<BleCharacteristic>& list,
                                   std::string_view uuid) {
    // Compares the text exactly, letter case included. The pointer returned points into `list` and
    // is valid only while that list is alive and unchanged.
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const BleCharacteristic& c) { return c.uuid == uuid; });
    return found == list.end() ? nullptr : &*found;
}

asio::awaitable<bool> is_listed(std::shared_ptr<ConnectedRepeaters> connected,
                                const std::string& name) {
    // Suspends the coroutine while a writer holds the lock instead of blocking its thread.
    auto guard = co_await connected->lock.read();
    co_return std::find(connected->names.begin(), connected->names.end(), name) !=
        connected->names.end();
}

// Connects one peripheral when it is an unlisted repeater; every failure moves on.
asio::awaitable<void> handle_peripheral(std::shared_ptr<BlePeripheral> peripheral,
                                        std::shared_ptr<mesh::MeshTransport> transport,
                                        std::shared_ptr<mesh::InterfaceManager> manager,
                                        std::shared_ptr<ConnectedRepeaters> connected) {
    auto properties = co_await peripheral->properties();
    // A failed read and a vanished device both end here without a log line; a later cycle looks
    // again.
    if (!properties || !*properties) co_return;
    const auto& services = (*properties)->services;
    if (std::find(services.begin(), services.end(), repeater_service_uuid) == services.end()) {
        co_return;
    }
    // The name identifies the board from here on: in the list, the manager, the transport and the
    // logs. A board that advertises none gets one from its id, for example "VeskBLE-hci0/dev_AA".
    const std::string name = (*properties)->local_name
                                 ? *(*properties)->local_name
                                 : fmt::format("VeskBLE-{}", peripheral->id());
    // The check and the later insertion take the lock separately. That is enough because the
    // scanner handles one peripheral at a time and nothing else adds names to its list; relays
    // only remove them.
    const bool listed = co_await is_listed(connected, name);
    if (listed) co_return;

    logger.info("[BLE Bridge] Found Vesk repeater: {}", name);
    auto connected_now = co_await peripheral->connect();
    if (!connected_now) {
        logger.warn("[BLE Bridge] Failed to connect to {}: {}", name, connected_now.error());
        co_return;
    }
    auto discovered = co_await peripheral->discover_services();
    if (!discovered) {
        logger.warn("[BLE Bridge] Failed to discover services on {}: {}", name, discovered.error());
        // From here on the link is up, so each early exit has to drop it; the result is ignored
        // because the attempt is being abandoned anyway.
        auto dropped = co_await peripheral->disconnect();
        (void)dropped;
        co_return;
    }
    auto characteristics = co_await peripheral->characteristics();
    std::vector<BleCharacteristic> found;
    // A failed listing leaves `found` empty and so takes the same path as a board without the two
    // characteristics.
    if (characteristics) found = std::move(*characteristics);
    // TX and RX are named from the board's side: the bridge listens on TX and writes to RX. Both
    // pointers point into `found`, which must not change while they are in use.
    const auto* tx = find_uuid(found, repeater_tx_uuid);
    const auto* rx = find_uuid(found, repeater_rx_uuid);
    if (tx == nullptr || rx == nullptr) {
        logger.warn("[BLE Bridge] {} missing TX/RX characteristics \u2014 skipping", name);
        auto dropped = co_await peripheral->disconnect();
        (void)dropped;
        co_return;
    }
    auto subscribed = co_await peripheral->subscribe(*tx);
    if (!subscribed) {
        logger.warn("[BLE Bridge] Failed to subscribe to TX on {}: {}", name, subscribed.error());
        auto dropped = co_await peripheral->disconnect();
        (void)dropped;
        co_return;
    }
    logger.info("[BLE Bridge] \u2713 Connected to {} \u2014 relaying packets", name);

    mesh::ManagedInterface entry{
        .name = name,
        .status = mesh::InterfaceStatus::Active,
        .interface_type = mesh::InterfaceType::Ble,
        .cost = ble_cost,
    };
    // Both registrations and the list entry come before the relay is spawned, since the relay
    // undoes them when the board drops. Started earlier, the relay of a board lost at once could
    // clean up first, and the name added afterwards would stay listed and block any reconnect.
    co_await manager->register_interface(std::move(entry));
    auto interface = std::make_shared<BleMeshInterface>(name, peripheral, *rx);
    co_await transport->register_interface(interface);
    logger.info("[BLE Bridge] {} registered as MeshInterface", name);
    {
        auto guard = co_await connected->lock.write();
        connected->names.push_back(name);
    }
    auto executor = co_await asio::this_coro::executor;
    // The relay runs as a task of its own, so the scanner can go on to the next peripheral while
    // this board stays connected.
    core::spawn(executor, "ble_relay",
                relay_ble_repeater(name, peripheral, interface, transport, manager, connected));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<BleCentral>, std::string>> open_bluez_central(
    std::string bus_address, std::chrono::milliseconds call_limit,
    std::chrono::milliseconds discovery_limit) {
    // Settled before the address is captured and stored, so that the client and the later
    // notification connections use the same bus.
    if (bus_address.empty()) bus_address = sys::system_bus_address();
    auto open = [bus_address, call_limit] {
        return sys::BluezClient::open(bus_address, call_limit);
    };
    auto client = co_await core::run_blocking(open);
    if (!client) co_return unexpected(client.error());
    auto session = std::make_shared<BluezSession>(std::move(*client), bus_address, call_limit,
                                                  discovery_limit);
    // The central, its adapters and their peripherals each hold the session, so the shared client
    // stays open until the last of them is gone.
    co_return std::shared_ptr<BleCentral>(std::make_shared<BluezCentral>(session));
}

BleMeshInterface::BleMeshInterface(std::string name, std::shared_ptr<BlePeripheral> peripheral,
                                   BleCharacteristic write_characteristic)
    : name_(std::move(name)),
      peripheral_(std::move(peripheral)),
      write_characteristic_(std::move(write_characteristic)) {}

std::string BleMeshInterface::name() const { return name_; }

// Success means only that the local write call succeeded: a GATT write without response brings no
// acknowledgement from the board.
asio::awaitable<Result<void, TransportError>> BleMeshInterface::send_raw(ByteView data) {
    auto written = co_await peripheral_->write_without_response(write_characteristic_, data);
    if (!written) {
        co_return unexpected(
            TransportError::other(fmt::format("BLE write to {}: {}", name_, written.error())));
    }
    logger.debug("[BLE Bridge] mesh \u2192 {} ({} bytes)", name_, data.size());
    co_return Result<void, TransportError>{};
}

// Takes its arguments by value because it runs detached and outlives the handle_peripheral call
// that spawned it; references to that call's locals would dangle.
asio::awaitable<void> relay_ble_repeater(std::string name,
                                         std::shared_ptr<BlePeripheral> peripheral,
                                         std::shared_ptr<mesh::MeshInterface> interface,
                                         std::shared_ptr<mesh::MeshTransport> transport,
                                         std::shared_ptr<mesh::InterfaceManager> manager,
                                         std::shared_ptr<ConnectedRepeaters> connected) {
    auto stream = co_await peripheral->notifications();
    if (!stream) {
        // The board stays listed and ACTIVE: later cycles leave it alone.
        logger.error("[BLE Bridge] Failed to get notification stream for {}: {}", name,
                     stream.error());
        co_return;
    }
    for (;;) {
        auto notification = co_await (*stream)->next();
        if (!notification) break;
        // Only non-empty values from the TX characteristic are packets; anything else is skipped
        // without ending the relay.
        if (notification->uuid != repeater_tx_uuid || notification->value.empty()) continue;
        logger.debug("[BLE Bridge] {} \u2192 mesh ({} bytes)", name, notification->value.size());
        // The packet is injected under the name the board's BleMeshInterface reports, so both
        // directions use one name.
        co_await transport->inject_packet(name, std::move(notification->value));
    }
    logger.warn("[BLE Bridge] {} disconnected", name);
    // The stream's bus connection goes first, then the link itself: a board BlueZ still
    // counts as connected would refuse the next connect.
    stream->reset();
    auto dropped = co_await peripheral->disconnect();
    (void)dropped;
    co_await transport->unregister_interface(std::move(interface));
    co_await manager->set_status(name, mesh::InterfaceStatus::Down);
    // Comes last, so that no scan cycle takes the board up again while its old link and
    // registrations are still being taken down. From here the next cycle may connect it afresh.
    auto guard = co_await connected->lock.write();
    std::erase(connected->names, name);
}

asio::awaitable<void> start_ble_scanner(std::shared_ptr<mesh::MeshTransport> transport,
                                        std::shared_ptr<mesh::InterfaceManager> manager,
                                        BleBridgeOptions options) {
    logger.info("[BLE Bridge] Initializing BLE repeater scanner...");
    // A central given in the options is used as it is, and the bus address and limits beside it
    // are then not used here.
    std::shared_ptr<BleCentral> central = options.central;
    if (!central) {
        auto opened = co_await open_bluez_central(options.bus_address, options.call_limit,
                                                  options.discovery_limit);
        if (!opened) {
            logger.warn("[BLE Bridge] No Bluetooth available: {} \u2014 skipping BLE bridge",
                        opened.error());
            co_return;
        }
        central = *opened;
    }
    auto adapters = co_await central->adapters();
    if (!adapters) {
        logger.warn("[BLE Bridge] Failed to enumerate adapters: {} \u2014 skipping",
                    adapters.error());
        co_return;
    }
    if (adapters->empty()) {
        logger.warn("[BLE Bridge] No Bluetooth adapters found \u2014 skipping");
        co_return;
    }
    // Only the first adapter listed is used, for the scanner's whole run.
    auto adapter = adapters->front();
    logger.info("[BLE Bridge] Using BLE adapter");

    auto registered = co_await transport->register_destination("vesk.repeater.ble");
    // Done once, ahead of the loop. Like the other setup failures this one ends the scanner for
    // good, whereas a failure inside the loop costs only that cycle.
    if (!registered) {
        logger.error("[BLE Bridge] Failed to register mesh destination: {}",
                     registered.error().message());
        co_return;
    }

    auto connected = std::make_shared<ConnectedRepeaters>();
    for (;;) {
        auto started = co_await adapter->start_scan();
        if (!started) {
            logger.warn("[BLE Bridge] Scan failed: {}", started.error());
            // The failure paths pause as well; without this, an adapter that refuses at once would
            // make the loop spin.
            co_await core::sleep_for(options.cycle_pause);
            continue;
        }
        co_await core::sleep_for(options.scan_time);
        auto stopped = co_await adapter->stop_scan();
        (void)stopped;
        // Read even if stopping the scan failed. The list is not limited to repeaters;
        // handle_peripheral sorts out the others by service UUID.
        auto peripherals = co_await adapter->peripherals();
        if (!peripherals) {
            logger.warn("[BLE Bridge] Failed to get peripherals: {}", peripherals.error());
            co_await core::sleep_for(options.cycle_pause);
            continue;
        }
        for (const auto& peripheral : *peripherals) {
            // Awaited one after another, so a slow board delays those behind it and the next scan.
            // With a scan time of 5 s and a pause of 30 s, scans start at least 35 s apart, plus
            // the time spent here.
            co_await handle_peripheral(peripheral, transport, manager, connected);
        }
        co_await core::sleep_for(options.cycle_pause);
    }
}

}  // namespace vesk::network
