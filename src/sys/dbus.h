#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct DBusConnection;

namespace vesk::sys {

// The system bus address: DBUS_SYSTEM_BUS_ADDRESS when set and not empty (tests point it at a
// private bus), else the standard system bus socket.
std::string system_bus_address();

// A private connection to one message bus, registered with the bus; closed when destroyed.
// Every call blocks for at most its time limit: use it from the blocking pool. Errors are the
// bus's own texts. Not thread-safe; movable.
class DbusConnection {
public:
    static tl::expected<DbusConnection, std::string> open(const std::string& address,
                                                          std::chrono::milliseconds limit);

    DbusConnection(DbusConnection&& other) noexcept : connection_(other.connection_) {
        other.connection_ = nullptr;
    }
    DbusConnection& operator=(DbusConnection&& other) noexcept;
    DbusConnection(const DbusConnection&) = delete;
    DbusConnection& operator=(const DbusConnection&) = delete;
    ~DbusConnection();

    // The object paths that the object manager at `path` of `service` lists as carrying
    // `interface` (org.freedesktop.DBus.ObjectManager.GetManagedObjects).
    tl::expected<std::vector<std::string>, std::string> managed_objects_with_interface(
        const std::string& service, const std::string& path, const std::string& interface,
        std::chrono::milliseconds limit);

    // Property values of the kinds BlueZ uses here; other kinds read as monostate.
    using Value = std::variant<std::monostate, bool, std::string, std::vector<std::string>,
                               std::vector<std::uint8_t>>;
    using Properties = std::map<std::string, Value>;
    // One object of an object manager: interface name -> its properties.
    struct Object {
        std::string path;
        std::map<std::string, Properties> interfaces;
    };
    // A PropertiesChanged signal: the object, the interface and the changed properties.
    struct PropertiesChanged {
        std::string path;
        std::string interface;
        Properties changed;
    };
    // A signal the BlueZ streams look at, with the unique name of its sender (the bus sets
    // it; a client cannot forge it). `kind` says which fields are filled.
    struct Signal {
        enum class Kind { PropertiesChanged, InterfacesRemoved, NameOwnerChanged };
        Kind kind = Kind::PropertiesChanged;
        std::string sender;
        std::string path;                        // the object (InterfacesRemoved: the removed one)
        std::string interface;                   // PropertiesChanged: the interface
        Properties changed;                      // PropertiesChanged: the changed properties
        std::vector<std::string> interfaces;     // InterfacesRemoved: the interfaces removed
        std::string name, old_owner, new_owner;  // NameOwnerChanged
    };

    // Every object that the object manager at `path` of `service` lists, with its properties.
    tl::expected<std::vector<Object>, std::string> managed_objects(const std::string& service,
                                                                   const std::string& path,
                                                                   std::chrono::milliseconds limit);
    // Calls a method that takes no arguments; its reply is not read.
    tl::expected<void, std::string> call_method(const std::string& service, const std::string& path,
                                                const std::string& interface,
                                                const std::string& method,
                                                std::chrono::milliseconds limit);
    // Calls a method whose one argument is an empty a{sv} (no options, no filter).
    tl::expected<void, std::string> call_method_without_options(const std::string& service,
                                                                const std::string& path,
                                                                const std::string& interface,
                                                                const std::string& method,
                                                                std::chrono::milliseconds limit);
    // org.bluez.GattCharacteristic1.WriteValue(value, {"type": type}).
    tl::expected<void, std::string> write_value(const std::string& service, const std::string& path,
                                                const std::vector<std::uint8_t>& value,
                                                const std::string& type,
                                                std::chrono::milliseconds limit);
    // Asks the bus to deliver signals matching `rule` to this connection.
    tl::expected<void, std::string> add_match(const std::string& rule,
                                              std::chrono::milliseconds limit);
    // The next PropertiesChanged signal delivered, waiting at most `limit` (nullopt when none
    // came); other messages are dropped. An error once the bus connection is lost.
    tl::expected<std::optional<PropertiesChanged>, std::string> next_properties_changed(
        std::chrono::milliseconds limit);
    // The next PropertiesChanged, InterfacesRemoved or NameOwnerChanged signal delivered,
    // waiting at most `limit` (zero: only what the socket already holds, never blocking);
    // other messages are dropped. An error once the bus connection is lost.
    tl::expected<std::optional<Signal>, std::string> next_signal(std::chrono::milliseconds limit);
    // The unique name that owns `name` on the bus (org.freedesktop.DBus.GetNameOwner).
    tl::expected<std::string, std::string> name_owner(const std::string& name,
                                                      std::chrono::milliseconds limit);
    // The socket of the connection, for waiting on; -1 when it has none.
    int descriptor() const;

private:
    explicit DbusConnection(DBusConnection* connection) : connection_(connection) {}
    void close();

    DBusConnection* connection_ = nullptr;
};

// A Bluetooth LE central over BlueZ (org.bluez on the system bus): the calls the repeater
// bridge makes. Every call blocks for at most the limit given at open: use it from the
// blocking pool. Errors are BlueZ's or the bus's texts. Not thread-safe; movable.
class BluezClient {
public:
    struct Device {
        std::string path;                 // /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF
        std::optional<std::string> name;  // the advertised local name, when known
        std::vector<std::string> uuids;   // advertised service UUIDs, lower case
        bool connected = false;
        bool services_resolved = false;
    };
    struct Characteristic {
        std::string path;
        std::string uuid;  // lower case
    };

    static tl::expected<BluezClient, std::string> open(const std::string& address,
                                                       std::chrono::milliseconds limit);

    // The adapters' object paths (org.bluez.Adapter1), in path order.
    tl::expected<std::vector<std::string>, std::string> adapters();
    // Discovery with an empty filter (every device, no service filter), and its end.
    tl::expected<void, std::string> start_discovery(const std::string& adapter);
    tl::expected<void, std::string> stop_discovery(const std::string& adapter);
    // The devices BlueZ knows under `adapter`, in path order.
    tl::expected<std::vector<Device>, std::string> devices(const std::string& adapter);
    // One device; nullopt when BlueZ no longer lists it.
    tl::expected<std::optional<Device>, std::string> device(const std::string& path);
    tl::expected<void, std::string> connect(const std::string& device);
    tl::expected<void, std::string> disconnect(const std::string& device);
    // The GATT characteristics of every service of `device`, in path order.
    tl::expected<std::vector<Characteristic>, std::string> characteristics(
        const std::string& device);
    tl::expected<void, std::string> start_notify(const std::string& characteristic);
    tl::expected<void, std::string> write_without_response(const std::string& characteristic,
                                                           const std::vector<std::uint8_t>& value);

private:
    BluezClient(DbusConnection connection, std::chrono::milliseconds limit)
        : connection_(std::move(connection)), limit_(limit) {}

    DbusConnection connection_;
    std::chrono::milliseconds limit_;
};

// The notifications of one connected device on a connection of their own: characteristic
// values as they change, and the end when the device disconnects, BlueZ removes it or BlueZ
// leaves the bus. Only signals sent by the connection that owned org.bluez when the stream
// opened count: any other client of the bus may send signals too. The connection (and with it
// its match rules) is released when the object is destroyed. Not thread-safe; movable.
class BluezNotifications {
public:
    struct Event {
        std::string characteristic;  // its object path; empty with `ended`
        std::vector<std::uint8_t> value;
        bool ended = false;  // the device disconnected or is gone, or BlueZ went away
    };

    static tl::expected<BluezNotifications, std::string> open(const std::string& address,
                                                              const std::string& device,
                                                              std::chrono::milliseconds limit);

    // The next event within `limit`; nullopt when none came. An error when the bus is lost.
    // Blocking: use it from the blocking pool.
    tl::expected<std::optional<Event>, std::string> next(std::chrono::milliseconds limit);
    // The next event among what has already arrived, reading only what the socket holds;
    // nullopt when there is none yet (wait for descriptor() to be readable, then ask again).
    // Never blocks. An error when the bus is lost.
    tl::expected<std::optional<Event>, std::string> poll();
    // The bus socket, to wait on for readability; owned by the connection, never close it.
    int descriptor() const;
    // The unique bus name of the BlueZ the stream listens to.
    const std::string& bluez_owner() const { return owner_; }

private:
    BluezNotifications(DbusConnection connection, std::string device, std::string owner)
        : connection_(std::move(connection)),
          device_(std::move(device)),
          owner_(std::move(owner)) {}

    // The event a signal makes, if any.
    std::optional<Event> event_of(const DbusConnection::Signal& signal) const;

    DbusConnection connection_;
    std::string device_;
    std::string owner_;
};

// The number of Bluetooth adapters (org.bluez.Adapter1 objects) that BlueZ lists on the bus at
// `address`; an error when the bus or BlueZ cannot be reached within `limit` per call.
tl::expected<std::size_t, std::string> count_bluez_adapters(const std::string& address,
                                                            std::chrono::milliseconds limit);

}  // namespace vesk::sys
