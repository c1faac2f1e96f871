#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <string>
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

private:
    explicit DbusConnection(DBusConnection* connection) : connection_(connection) {}
    void close();

    DBusConnection* connection_ = nullptr;
};

// The number of Bluetooth adapters (org.bluez.Adapter1 objects) that BlueZ lists on the bus at
// `address`; an error when the bus or BlueZ cannot be reached within `limit` per call.
tl::expected<std::size_t, std::string> count_bluez_adapters(const std::string& address,
                                                            std::chrono::milliseconds limit);

}  // namespace vesk::sys
